/*
 * Copies the chosen items one after another into a folder and sends progress events. All targets
 * are planned and checked before copying starts, then the sources are measured for the byte total,
 * then each is copied as a file or by recursion through its folder tree. One object carries the
 * counters through the run and, within a source, the set of folders already entered. The first
 * error ends the run: nothing here takes back what was copied by then, and no completion event is
 * sent.
 */
#include "copyplan/simple_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <unordered_set>

#include "copyplan/first_generation_events.h"
#include "copyplan/simple_copy_checks.h"
#include "fileops/file_data_copy.h"
#include "fileops/folder_walk.h"
#include "fileops/path_parts.h"
#include "platform/file_handle.h"
#include "platform/os_error.h"

namespace tx::copyplan {
namespace {

constexpr std::string_view kCopyOperation = "copy";

// Adds up the sizes below an open folder without following links, so a link counts with its own
// size. An entry or folder that cannot be read adds nothing and does not stop the sum.
std::uint64_t measure_below(int folder) {
  std::uint64_t total = 0;
  std::unique_ptr<char[]> buffer;
  std::vector<std::string> subfolders;
  const auto visit = [&](const char* name) -> Result<void> {
    struct statx info {};
    if (::statx(folder, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_SIZE, &info) != 0) return {};
    if (S_ISDIR(info.stx_mode)) {
      subfolders.emplace_back(name);
    } else {
      total += info.stx_size;
    }
    return {};
  };
  (void)fileops::read_folder_entries(folder, buffer, visit, [](int) -> Result<void> { return {}; });
  // Freed before the recursion, so that a deep tree does not keep one read buffer per level.
  buffer.reset();
  for (const std::string& name : subfolders) {
    const platform::FileHandle child(::openat(folder, name.c_str(), fileops::kWalkFolderFlags));
    if (child.valid()) total += measure_below(child.get());
  }
  return total;
}

class SimpleCopy {
 public:
  SimpleCopy(core::App& app, std::uint64_t bytes_total, std::uint64_t files_total)
      : app_(app), bytes_total_(bytes_total), files_total_(files_total) {}

  Result<void> copy_source(const SimpleCopyItem& item) {
    // Cleared for each source, so a folder reached from two sources is copied for both.
    entered_.clear();
    if (is_followed_folder(item.source)) TX_TRY(copy_folder_tree(item.source, item.target));
    else TX_TRY(copy_file_with_progress(item.source, item.target, files_completed_));
    // Counts chosen items, not the files inside them: a folder of 500 files and a single file
    // together end at 2.
    ++files_completed_;
    return {};
  }

  std::uint64_t files_completed() const { return files_completed_; }

 private:
  // Links are followed, but a folder already copied within this source is
  // not copied again through another link: a few folders linking twice to
  // the next would otherwise write exponentially many files.
  Result<void> copy_folder_tree(const std::string& source, const std::string& target) {
    const FolderListing listing = open_folder_listing(source);
    // Saved at once, because the calls below may overwrite errno before the failed opening is
    // reported.
    const int listing_error = errno;
    if (listing) {
      // Taken from the open listing, so it names the very folder that is read, and before the
      // target is made, so a repeated folder leaves no empty target behind.
      const auto identity = fileops::folder_identity_of(::dirfd(listing.get()));
      if (identity && !entered_.insert(*identity).second) return {};
    }
    // A target that cannot be made is reported ahead of a source that cannot be listed.
    if (const int made = make_folder_tree(target); made != 0) {
      return fail(Error::from_errno(made, target)
                      .with_fixed_text(fmt::format("Cannot create directory {}: {}", target,
                                                   platform::os_error_text(made))));
    }
    if (!listing) {
      const int code = listing_error;
      return fail(Error::from_errno(code, source)
                      .with_fixed_text(fmt::format("Cannot read directory {}: {}", source,
                                                   platform::os_error_text(code))));
    }
    // An entry that cannot be read is passed over; the listing goes on.
    while (const struct dirent* entry = ::readdir(listing.get())) {
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      const std::string from = fileops::join_path(source, name);
      const std::string to = fileops::join_path(target, name);
      bool folder = entry->d_type == DT_DIR;
      // Some file systems do not give an entry's type, and for a link its target decides. The stat
      // follows links; a dangling link fails it and is handled as a file.
      if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
        struct stat info {};
        folder = ::fstatat(::dirfd(listing.get()), entry->d_name, &info, 0) == 0 && S_ISDIR(info.st_mode);
      }
      if (folder) TX_TRY(copy_folder_tree(from, to));
      else TX_TRY(copy_file_with_progress(from, to, 0));
    }
    return {};
  }

  Result<void> copy_file_with_progress(const std::string& source, const std::string& target,
                                       std::uint64_t files_completed) {
    const std::string name = fileops::final_component(source).value_or("");
    // The amounts are added up over all sources: after a first file of 10 bytes, a chunk of 4 from
    // the second reports 14.
    return fileops::copy_file_content(source, target, kSimpleCopyChunkBytes, [&](std::uint64_t bytes) {
      bytes_copied_ += bytes;
      send_operation_progress_event(app_, kCopyOperation, name, bytes_copied_, bytes_total_,
                                    files_completed, files_total_);
    });
  }

  core::App& app_;
  std::uint64_t bytes_total_ = 0;
  std::uint64_t files_total_ = 0;
  std::uint64_t bytes_copied_ = 0;
  std::uint64_t files_completed_ = 0;
  std::unordered_set<fileops::FolderIdentity, fileops::FolderIdentityHash> entered_;
};

}  // namespace

FolderListing open_folder_listing(const std::string& path) {
  return FolderListing(::opendir(path.c_str()));
}

// Returns 0 or an errno value. The deepest folder is tried first and the recursion climbs only on
// ENOENT: for "/a/b/c" with just "/a" present, "c" fails, "b" is made, then "c" is tried again.
int make_folder_tree(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  const int error = errno;
  if (error == ENOENT) {
    const std::optional<std::string> parent = fileops::parent_folder(path);
    if (!parent) return error;
    if (const int above = make_folder_tree(*parent); above != 0) return above;
    if (::mkdir(path.c_str(), 0777) == 0) return 0;
    // Another process may have made the folder between the two attempts; the check at the end then
    // decides.
    if (errno != EEXIST) return errno;
  } else if (error != EEXIST) {
    return error;
  }
  struct stat info {};
  // stat follows links, so a link to a folder is accepted, while a file in the way gives EEXIST.
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? 0 : EEXIST;
}

std::uint64_t measure_tree_bytes(const std::string& path) {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_SIZE, &info) != 0) return 0;
  if (!S_ISDIR(info.stx_mode)) return info.stx_size;
  const platform::FileHandle folder(::open(path.c_str(), fileops::kWalkFolderFlags));
  return folder.valid() ? measure_below(folder.get()) : 0;
}

Result<records::OperationResult> copy_items_simply(core::App& app, std::span<const std::string> sources,
                                                   const std::string& destination) {
  const std::vector<SimpleCopyItem> items = TX_TRY(plan_simple_targets(sources, destination));
  // All items must pass before one is copied, so a refusal of the third leaves the first two
  // uncopied.
  for (const SimpleCopyItem& item : items) {
    TX_TRY(refuse_same_item(item));
    TX_TRY(refuse_target_inside_source(item));
    TX_TRY(refuse_folder_link_loops(item));
  }
  std::uint64_t bytes_total = 0;
  for (const std::string& source : sources) bytes_total += measure_tree_bytes(source);
  const std::uint64_t files_total = items.size();
  send_operation_progress_event(app, kCopyOperation, "Starting...", 0, bytes_total, 0, files_total);
  SimpleCopy copy(app, bytes_total, files_total);
  for (const SimpleCopyItem& item : items) TX_TRY(copy.copy_source(item));
  const std::uint64_t done = copy.files_completed();
  // Reports the measured total as copied, so the display ends full even when sizes changed during
  // the copy.
  send_operation_progress_event(app, kCopyOperation, "Complete", bytes_total, bytes_total, done,
                                files_total);
  send_operation_complete_event(app, kCopyOperation, done);
  return records::OperationResult{.success = true,
                                  .message = fmt::format("Copied {} item(s)", done),
                                  .files_processed = done};
}

}  // namespace tx::copyplan
