/*
 * Finds script files below a set of root folders, and starts a program in a terminal window. The
 * scan walks one root after another with a stack of pending folders instead of recursion, collects
 * matches in one list and sorts it at the end through lower-case keys. Folders carry the
 * identities of their ancestors, which stops loops made by links. Launching first checks the
 * folder and the program itself, because a terminal can start well even when the program inside it
 * cannot.
 */
#include "context/script_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <numeric>

#include "json/utf8.h"
#include "platform/child_process.h"
#include "platform/lowercase_text.h"

namespace tx::context {
namespace {

// Compared with the output of script_extension_of(), so entries have to be in lower case and
// without the dot.
constexpr std::array<std::string_view, 4> kScriptExtensions = {"ps1", "bat", "cmd", "sh"};
constexpr std::size_t kListingBufferBytes = 32 * 1024;

// The folders between a root and the one being walked, by identity: a link
// that leads back to one of them would otherwise be walked without end.
struct FolderChain {
  // An inode number is unique only within its file system, so the device belongs to the identity.
  dev_t device;
  ino_t inode;
  std::shared_ptr<const FolderChain> parent;
};

// Looks at ancestors only. A folder reached by two links side by side is therefore walked twice,
// under both paths; a link to a folder above is refused.
bool chain_holds(const FolderChain* chain, dev_t device, ino_t inode) {
  for (; chain != nullptr; chain = chain->parent.get()) {
    if (chain->device == device && chain->inode == inode) return true;
  }
  return false;
}

// path opens the folder, relative goes into the results, and chain includes the folder itself.
// Sibling folders share the chain of their parent, which shared_ptr keeps alive after the parent
// has left the stack.
struct PendingFolder {
  std::string path;
  std::string relative;  // "" for the root
  std::shared_ptr<const FolderChain> chain;
};

// Adds a slash only where one is missing: "/a" and "/a/" with "b" both give "/a/b", and an empty
// base gives "b".
std::string join_path(const std::string& base, std::string_view name) {
  if (base.empty() || base.ends_with('/')) return base + std::string(name);
  return base + "/" + std::string(name);
}

// Takes what follows the last dot: "a.tar.SH" gives "sh". A name whose only dot comes first, such
// as ".sh", is a hidden file without extension, and the empty result matches no script type.
std::string script_extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string_view extension = name.substr(dot + 1);
  if (!json::is_valid_utf8(extension)) return {};
  return platform::lowercase_text(extension);
}

dev_t device_of(const struct statx& info) { return makedev(info.stx_dev_major, info.stx_dev_minor); }

void walk_root(const platform::ItemFileSystem& fs, const std::string& root,
               const struct statx& root_info, std::vector<ScriptFile>& out) {
  // The root's own identity starts the chain, so a link inside that leads back to the root is
  // caught as well.
  std::vector<PendingFolder> pending;
  pending.push_back({root, "",
                     std::make_shared<const FolderChain>(
                         FolderChain{device_of(root_info), root_info.stx_ino, nullptr})});
  // One buffer serves the whole walk, because a folder is read to its end before the next one is
  // opened.
  auto buffer = std::make_unique<char[]>(kListingBufferBytes);
  std::vector<PendingFolder> subfolders;
  while (!pending.empty()) {
    PendingFolder folder = std::move(pending.back());
    pending.pop_back();
    platform::FileHandle handle;
    if (fs.open_directory(AT_FDCWD, folder.path.c_str(), handle) != 0) continue;
    // The move at the end of the previous round left emptied elements behind; they must go before
    // new ones are added.
    subfolders.clear();
    for (;;) {
      std::size_t got = 0;
      // An error in the middle of a folder ends it like a regular end: scripts and subfolders
      // found so far are kept.
      if (fs.read_directory(handle.get(), std::span(buffer.get(), kListingBufferBytes), got) != 0 ||
          got == 0) {
        break;
      }
      for (std::size_t at = 0; at < got;) {
        const auto* record = reinterpret_cast<const struct dirent64*>(buffer.get() + at);
        // Records vary in length. The step comes before the checks below, so that each continue
        // goes on to the next record instead of repeating this one.
        at += record->d_reclen;
        const std::string_view name(record->d_name);
        if (name == "." || name == "..") continue;
        // One lookup per entry tells folders from files and gives the
        // script's size and time.
        struct statx info{};
        // Links are followed, so a link to a script is listed with the size and time of its
        // target; a dangling link fails here and is skipped.
        if (fs.stat_at(handle.get(), record->d_name, /*follow_links=*/true, info) != 0) continue;
        std::string relative = folder.relative.empty() ? std::string(name)
                                                        : folder.relative + "/" + std::string(name);
        if (S_ISDIR(info.stx_mode)) {
          // With "/s/a/up" linking to "/s", the chain of "/s/a" holds "/s", so "up" is not
          // entered.
          if (chain_holds(folder.chain.get(), device_of(info), info.stx_ino)) continue;
          subfolders.push_back(
              {join_path(folder.path, name), std::move(relative),
               std::make_shared<const FolderChain>(
                   FolderChain{device_of(info), info.stx_ino, folder.chain})});
          continue;
        }
        // Leaves out sockets, pipes and devices, whatever their names end in.
        if (!S_ISREG(info.stx_mode)) continue;
        std::string extension = script_extension_of(name);
        if (std::ranges::find(kScriptExtensions, extension) == kScriptExtensions.end()) continue;
        out.push_back({
            .name = json::is_valid_utf8(name) ? std::string(name) : std::string(),
            .path = json::decode_utf8_lossy(join_path(root, relative)),
            .extension = std::move(extension),
            .modified = info.stx_mtime.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(info.stx_mtime.tv_sec),
            .size = info.stx_size,
            .source_folder = json::decode_utf8_lossy(root),
            .relative_path = json::decode_utf8_lossy(relative),
        });
      }
    }
    // Walked in listing order: the first subfolder is taken next.
    std::move(subfolders.rbegin(), subfolders.rend(), std::back_inserter(pending));
  }
}

// The defaulted comparison goes through the members in declaration order, so their order here is
// the sort order.
struct ScriptSortKey {
  std::string source;
  std::string relative;
  std::string name;
  auto operator<=>(const ScriptSortKey&) const = default;
};

// The folder `cwd` and the program as the terminal will find them: a name
// with "/" from `cwd`, a bare name on PATH.
int check_program(const std::string& command, const std::string& cwd) {
  struct stat info{};
  if (::stat(cwd.c_str(), &info) != 0) return errno;
  if (!S_ISDIR(info.st_mode)) return ENOTDIR;
  // Gives 0 or an errno value. A folder may have its execute bit set, so anything but a regular
  // file is turned away before access() is asked.
  const auto executable = [](const std::string& path) -> int {
    struct stat file{};
    if (::stat(path.c_str(), &file) != 0) return errno;
    if (!S_ISREG(file.st_mode)) return EACCES;
    return ::access(path.c_str(), X_OK) == 0 ? 0 : errno;
  };
  if (command.empty()) return ENOENT;
  if (command.find('/') != std::string::npos) {
    return executable(command.starts_with('/') ? command : join_path(cwd, command));
  }
  const char* path_list = std::getenv("PATH");
  // Without PATH a fixed list is searched. The loop cuts one folder off the front per round:
  // "/x:/y" has its colon at 2, so 3 characters are removed and "/y" remains as the last entry.
  std::string_view rest = path_list != nullptr ? path_list : "/usr/local/bin:/usr/bin:/bin";
  int first_failure = ENOENT;
  while (true) {
    const std::size_t end = std::min(rest.find(':'), rest.size());
    const std::string_view folder = rest.substr(0, end);
    const int failed = executable(join_path(folder.empty() ? "." : std::string(folder), command));
    if (failed == 0) return 0;
    // The search goes on after a failure, but the first one that is more than "not there" is
    // remembered. If "/x/tool" lacks the execute bit and "/y" has no tool, the answer is EACCES
    // rather than ENOENT.
    if (failed != ENOENT && failed != ENOTDIR && first_failure == ENOENT) first_failure = failed;
    if (end == rest.size()) return first_failure;
    rest.remove_prefix(end + 1);
  }
}

Error launch_failure(const std::string& command, int code) {
  return Error::with_text(ErrorKind::Io, "Failed to launch " + command + ": " +
                                             Error::from_errno(code).os_text());
}

}  // namespace

// A root that is missing or not a folder is skipped without an error. Roots are walked
// independently, so files below overlapping or repeated roots appear once for each.
std::vector<ScriptFile> scan_script_folders(std::span<const std::string> roots,
                                            const platform::ItemFileSystem& fs) {
  std::vector<ScriptFile> scripts;
  for (const auto& root : roots) {
    struct statx info{};
    if (fs.stat_at(AT_FDCWD, root.c_str(), /*follow_links=*/true, info) != 0 ||
        !S_ISDIR(info.stx_mode)) {
      continue;
    }
    walk_root(fs, root, info, scripts);
  }
  // Keys are made once per script rather than in every comparison; keys[i] belongs to scripts[i],
  // so scripts must not be reordered before the final move.
  std::vector<ScriptSortKey> keys;
  keys.reserve(scripts.size());
  for (const auto& script : scripts) {
    keys.push_back({platform::lowercase_text(script.source_folder),
                    platform::lowercase_text(script.relative_path),
                    platform::lowercase_text(script.name)});
  }
  std::vector<std::size_t> order(scripts.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorts positions, not records. "A.sh" and "a.sh" in one folder have equal keys, and the stable
  // sort leaves them in the order they were found.
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<ScriptFile> sorted;
  sorted.reserve(scripts.size());
  for (const std::size_t index : order) sorted.push_back(std::move(scripts[index]));
  return sorted;
}

Result<void> execute_terminal_command(const std::string& command,
                                      std::span<const std::string> args, const std::string& cwd) {
  // An argument with a NUL would reach the program cut short.
  const bool cut = std::ranges::any_of(args, [](const std::string& arg) {
    return arg.find('\0') != std::string::npos;
  });
  if (cut) return fail(launch_failure(command, EINVAL));
  // Checked before the terminal starts, since afterwards a missing program would show up only
  // inside the window, not as an error here.
  if (const int failed = check_program(command, cwd); failed != 0) {
    return fail(launch_failure(command, failed));
  }
  const char* chosen = std::getenv("TERMINAL");
  // An empty TERMINAL counts as unset.
  const std::string terminal = chosen != nullptr && *chosen != '\0' ? chosen : "x-terminal-emulator";
  std::vector<std::string> terminal_args;
  terminal_args.reserve(args.size() + 2);
  // What follows "-e" is the program to run and its arguments, so nothing may be added after it
  // but those.
  terminal_args.emplace_back("-e");
  terminal_args.push_back(command);
  terminal_args.insert(terminal_args.end(), args.begin(), args.end());
  if (auto started = platform::launch_detached(terminal, terminal_args, cwd); !started) {
    // An error without a system code would put the text for 0, a success, into the message, so
    // ENOENT is reported in its place.
    return fail(launch_failure(command, started.error().os_code() != 0 ? started.error().os_code()
                                                                       : ENOENT));
  }
  return {};
}

}  // namespace tx::context
