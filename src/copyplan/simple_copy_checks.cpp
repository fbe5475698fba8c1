/*
 * Compares source and target by path text, by resolved path and by device and inode, and turns a
 * dangerous match into an error. plan_simple_targets comes first, since it builds the source and
 * target pairs the other checks take; each of those then judges one pair and keeps no state
 * between calls. The loop check is the costly one: it gathers the identities above the source and
 * above the target, then LinkLoopWalk descends the source tree and compares each folder it meets
 * with both lists. What cannot be resolved or opened passes here.
 */
#include "copyplan/simple_copy_checks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <unordered_set>

#include "copyplan/copy_validation.h"
#include "fileops/folder_walk.h"
#include "fileops/path_keys.h"
#include "fileops/path_parts.h"
#include "platform/file_handle.h"

namespace tx::copyplan {
namespace {

// realpath allocates its result with malloc when given no buffer, hence the free deleter. It needs
// an existing path, so a missing item or a dangling link gives nullopt.
std::optional<std::string> real_path_of(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

std::optional<struct stat> followed_stat(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return info;
}

Error inside_source(const std::string& source) {
  return Error::with_text(ErrorKind::Invalid,
                          fmt::format("Destination is inside the source folder: {}", source));
}

// The folder and every folder above it, by their identities.
std::vector<FolderIdentity> identities_up_from(const std::string& real_folder) {
  // The innermost folder comes first: /a/b gives b, then a, then the root. A level that cannot be
  // read is left out and the climb goes on.
  std::vector<FolderIdentity> found;
  for (std::optional<std::string> step = real_folder; step; step = fileops::parent_folder(*step)) {
    if (const auto info = followed_stat(*step)) found.push_back({info->st_dev, info->st_ino});
  }
  return found;
}

bool holds(const std::vector<FolderIdentity>& folders, FolderIdentity identity) {
  return std::ranges::find(folders, identity) != folders.end();
}

// The walk the copy will make, links followed, one open folder per level. A
// folder met again through another link is not entered again, as the copy
// does not copy it again: folders linking twice to the next would otherwise
// be walked once per path, exponentially many.
class LinkLoopWalk {
 public:
  // `chain` must already hold the source and the folders above it, as walk only adds the folders
  // it enters below.
  LinkLoopWalk(std::vector<FolderIdentity> chain, std::vector<FolderIdentity> target_holders)
      : chain_(std::move(chain)), target_holders_(std::move(target_holders)) {}

  // `path` is one shared buffer for messages: each level appends a name and cuts it off again.
  // After a failure neither it nor chain_ is restored, as the error ends the whole walk.
  Result<void> walk(int folder, std::string& path) {
    auto buffer = std::unique_ptr<char[]>();
    std::vector<std::string> subfolders;
    const auto visit = [&](const char* name) -> Result<void> {
      subfolders.emplace_back(name);
      return {};
    };
    // A folder that cannot be listed is the copy's to report.
    (void)fileops::read_folder_entries(folder, buffer, visit, [](int) -> Result<void> { return {}; });
    for (const std::string& name : subfolders) {
      struct stat info {};
      // Flag 0 makes fstatat follow links, so a link to a folder is walked like a folder, while
      // files and dangling links drop out here.
      if (::fstatat(folder, name.c_str(), &info, 0) != 0 || !S_ISDIR(info.st_mode)) continue;
      const std::size_t path_size = path.size();
      path = fileops::join_path(path, name);
      const FolderIdentity identity{info.st_dev, info.st_ino};
      // This test must precede the entered_ one: folders entered on the way down are in both sets,
      // so the other order would skip a link back to one of them as already seen instead of
      // refusing it.
      if (holds(chain_, identity)) {
        return fail_text(ErrorKind::Invalid,
                         fmt::format("Folder link leads back to its own ancestor: {}", path));
      }
      if (holds(target_holders_, identity)) return fail(inside_source(path));
      if (!entered_.insert(identity).second) {
        path.resize(path_size);
        continue;
      }
      // Opened relative to the parent's descriptor. A folder that does not open is passed over,
      // and stays in entered_, so another link to it is not tried again.
      platform::FileHandle child(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (child.valid()) {
        chain_.push_back(identity);
        TX_TRY(walk(child.get(), path));
        chain_.pop_back();
      }
      path.resize(path_size);
    }
    return {};
  }

 private:
  std::vector<FolderIdentity> chain_;
  std::vector<FolderIdentity> target_holders_;
  std::unordered_set<FolderIdentity, fileops::FolderIdentityHash> entered_;
};

}  // namespace

bool is_followed_folder(const std::string& path) {
  const auto info = followed_stat(path);
  return info && S_ISDIR(info->st_mode);
}

Result<std::vector<SimpleCopyItem>> plan_simple_targets(std::span<const std::string> sources,
                                                        const std::string& destination) {
  if (!is_followed_folder(destination)) {
    return fail_text(ErrorKind::NotFound, fmt::format("Destination does not exist: {}", destination));
  }
  std::vector<SimpleCopyItem> items;
  items.reserve(sources.size());
  for (const std::string& source : sources) {
    const std::optional<std::string> name = fileops::final_component(source);
    if (!name) return fail_text(ErrorKind::Invalid, "Invalid source path");
    items.push_back({source, fileops::join_path(destination, *name)});
  }
  return items;
}

Result<void> refuse_same_item(const SimpleCopyItem& item) {
  // The path comparison goes first; the identity test then catches different paths to one object.
  // Two hard links to one file also match, as they share device and inode. A target that does not
  // exist yet has no identity and passes.
  bool same = is_same_item(item.source, item.target);
  if (!same) {
    const auto source = followed_stat(item.source);
    const auto target = followed_stat(item.target);
    same = source && target && source->st_dev == target->st_dev && source->st_ino == target->st_ino;
  }
  if (!same) return {};
  return fail_text(ErrorKind::Invalid,
                   fmt::format("Source and destination are the same item: {}", item.source));
}

Result<void> refuse_target_inside_source(const SimpleCopyItem& item) {
  if (!is_followed_folder(item.source)) return {};
  if (fileops::is_path_inside(item.source, item.target)) return fail(inside_source(item.source));
  const std::optional<std::string> source = real_path_of(item.source);
  // The target itself may not exist yet, so its parent is resolved instead. With source /d/a and a
  // link /l to /d/a/sub, the target /l/a looks unrelated by text, but its parent resolves to
  // /d/a/sub, inside the source.
  const std::optional<std::string> folder = fileops::parent_folder(item.target);
  const std::optional<std::string> destination = folder ? real_path_of(*folder) : std::nullopt;
  if (!source || !destination) return {};
  if (*destination == *source || fileops::is_path_inside(*source, *destination))
    return fail(inside_source(item.source));
  return {};
}

Result<void> refuse_folder_link_loops(const SimpleCopyItem& item) {
  const std::optional<std::string> source = real_path_of(item.source);
  if (!source || !is_followed_folder(*source)) return {};
  // Stays empty when the target's parent cannot be resolved; the walk then still finds loops, but
  // no link to a folder holding the target.
  std::vector<FolderIdentity> target_holders;
  if (const auto folder = fileops::parent_folder(item.target)) {
    if (const auto real = real_path_of(*folder)) target_holders = identities_up_from(*real);
  }
  std::vector<FolderIdentity> chain = identities_up_from(*source);
  std::ranges::reverse(chain);  // from the root down to the source
  platform::FileHandle top(::open(source->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.valid()) return {};
  LinkLoopWalk walk(std::move(chain), std::move(target_holders));
  // The walk opens the resolved folder but reports paths under the source as it was passed.
  std::string path = item.source;
  return walk.walk(top.get(), path);
}

}  // namespace tx::copyplan
