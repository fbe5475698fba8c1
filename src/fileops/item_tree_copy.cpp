/*
 * Copies a tree with an explicit stack of steps instead of recursion. copy_item_tree pops one step
 * at a time; copy_entry treats it by file type and, for a folder, pushes its entries. A failed
 * entry is posted to the run and its siblings still get their turn, while an abort ends the loop
 * early. A folder's mode and times come from a separate finish step after its entries.
 */
#include "fileops/item_tree_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "fileops/file_data_copy.h"
#include "fileops/link_copy.h"
#include "fileops/path_parts.h"
#include "platform/file_handle.h"

namespace tx::fileops {
namespace {

constexpr std::string_view kDevicesNotCopied = "Device files are not copied";

struct CopyStep {
  std::string source;
  std::string destination;
  bool finishes_folder = false;
  struct stat info {};
};

// FIFOs and sockets are made anew under the final name, which refuses a
// taken one; nothing is ever opened through them.
Result<void> recreate_special(const std::string& destination, const struct stat& info) {
  // The umask can clear bits of the mode given here, so the mode is set again below. Failures to
  // set mode or times are ignored, and the item still counts as copied.
  if (::mknodat(AT_FDCWD, destination.c_str(), info.st_mode & (S_IFMT | 07777), 0) != 0) {
    return fail_errno(errno, destination);
  }
  ::fchmodat(AT_FDCWD, destination.c_str(), info.st_mode & 07777, 0);
  const struct timespec times[2] = {info.st_atim, info.st_mtim};
  ::utimensat(AT_FDCWD, destination.c_str(), times, AT_SYMLINK_NOFOLLOW);
  return {};
}

// One entry; folders push their finish and their entries.
void copy_entry(EngineRun& run, CopyStep& item, std::vector<CopyStep>& pending) {
  const ShellItem shell_item = shell_item_of_path(item.source);
  if (!run.pre(shell_item)) return;
  struct stat info {};
  if (::lstat(item.source.c_str(), &info) != 0) {
    run.post_failure(shell_item, Error::from_errno(errno, item.source));
    return;
  }
  if (S_ISDIR(info.st_mode)) {
    // Listed before mkdir, so a folder that cannot be read leaves no empty folder at the
    // destination.
    auto names = list_folder_names(item.source);
    if (!names) return run.post_failure(shell_item, names.error());
    if (::mkdir(item.destination.c_str(), 0700) != 0) {
      return run.post_failure(shell_item, Error::from_errno(errno, item.destination));
    }
    run.post(shell_item, ItemResult::done());
    // The finish goes in first and the entries in reverse: for entries a and b the stack holds
    // finish, b, a and pops a, b, finish. Finishing earlier would let new entries change the
    // folder's modification time, or a read-only mode refuse them.
    pending.push_back({item.source, item.destination, true, info});
    for (auto name = names->rbegin(); name != names->rend(); ++name) {
      pending.push_back({join_path(item.source, *name), join_path(item.destination, *name)});
    }
    return;
  }
  const std::uint64_t before = run.done();
  Result<void> copied;
  if (S_ISREG(info.st_mode)) {
    copied = copy_regular_file(item.source, item.destination, PublishMode::KeepExisting,
                               run.file_gate());
    // An aborted file gets no Post; the loop in copy_item_tree sees the same flag and stops.
    if (run.aborted()) return;
  } else if (S_ISLNK(info.st_mode)) {
    copied = copy_symbolic_link(item.source, item.destination, PublishMode::KeepExisting);
  } else if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) {
    copied = recreate_special(item.destination, info);
  } else {
    return run.post(shell_item, {kUnspecifiedFailure, std::string(kDevicesNotCopied)});
  }
  run.settle(shell_item, copied, before,
              S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0);
}

}  // namespace

Result<std::vector<std::string>> list_folder_names(const std::string& folder) {
  DIR* listing = ::opendir(folder.c_str());
  if (!listing) return fail_errno(errno, folder);
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it is
  // cleared first and saved before closedir can change it.
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int error = errno;
  ::closedir(listing);
  if (error != 0) return fail_errno(error, folder);
  std::ranges::sort(names);
  return names;
}

void finish_folder(const std::string& destination, const struct stat& source_info) {
  const platform::FileHandle folder(
      ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return;
  ::fchmod(folder.get(), source_info.st_mode & 07777);
  // Set through the open descriptor, which still works if the new mode denies the owner access.
  const struct timespec times[2] = {source_info.st_atim, source_info.st_mtim};
  ::futimens(folder.get(), times);
}

void copy_item_tree(EngineRun& run, const std::string& source, const std::string& destination) {
  std::vector<CopyStep> pending{{source, destination}};
  while (!pending.empty() && !run.aborted()) {
    // Moved out of the stack first, because copy_entry pushes to the same vector and may
    // reallocate it.
    CopyStep item = std::move(pending.back());
    pending.pop_back();
    if (item.finishes_folder) {
      finish_folder(item.destination, item.info);
      continue;
    }
    copy_entry(run, item, pending);
  }
  // Folders made before a stop still take their modes.
  for (auto item = pending.rbegin(); item != pending.rend(); ++item) {
    // Inner folders lie nearer the top and are finished first; an outer folder's restored mode
    // could otherwise block the path to them.
    if (item->finishes_folder) finish_folder(item->destination, item->info);
  }
}

}  // namespace tx::fileops
