/*
 * Moves a list of sources into a folder without replacing anything there. The leaves under the
 * sources are counted first to give progress a total; then each source is checked and handed to
 * MoveWalk, which goes depth first with its own stack of open folders. Files are renamed or copied
 * one at a time, and a source folder is removed after its entries have been dealt with. One
 * MoveTally runs through all of this and is turned into the outcome at the end. Folder creation,
 * moves and removals each take their own admission, while waits for a pause happen between them.
 */
#include "fileops/skip_existing_move.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "fileops/copy_plan.h"
#include "fileops/durable_file_move.h"
#include "fileops/folder_walk.h"
#include "fileops/link_copy.h"
#include "fileops/path_parts.h"
#include "fileops/shell_error_text.h"
#include "json/utf8.h"
#include "operations/operation_events.h"
#include "operations/operation_registry.h"
#include "platform/durable_write.h"
#include "platform/file_handle.h"

namespace tx::fileops {
namespace {

using records::FileOperationOutcome;

constexpr std::string_view kMoveOperation = "move";

// Uses lstat, so a link is described itself and a dangling one still counts as present. Any error
// reads as nothing there, not just a missing name; the move itself also refuses to replace, so a
// wrong answer here does not overwrite an item.
std::optional<struct stat> metadata_of(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return info;
}

bool is_folder(const std::optional<struct stat>& info) { return info && S_ISDIR(info->st_mode); }

std::string error_text(const Error& error) {
  return error.kind() == ErrorKind::InUse ? describe_item_error(error) : error.text();
}

void add_failure(MoveTally& tally, const std::string& path, std::string_view error) {
  tally.failures.push_back(fmt::format("{}: {}", path, error));
}

// The names of a folder, read whole before anything in it moves (so what
// moves in cannot be met again), the error that cut the reading short, and
// the folder held open: its entries are read and removed in it.
struct FolderListing {
  HeldFolder handle;
  std::vector<std::string> names;
  // Names read before the error are still moved; MoveWalk::run reports the error after them.
  std::optional<Error> read_error;
};

// Fails only when the folder cannot be opened. A reading cut short still returns a listing, with
// read_error set.
Result<FolderListing> list_folder(const HeldSource& folder) {
  FolderListing listing;
  listing.handle = TX_TRY(open_source_folder(folder));
  std::unique_ptr<char[]> buffer;
  const auto read = read_folder_entries(
      listing.handle->get(), buffer,
      [&](const char* name) -> Result<void> {
        listing.names.emplace_back(name);
        return {};
      },
      [&](int code) -> Result<void> { return fail_errno(code, folder.path); });
  if (!read) listing.read_error = read.error();
  return listing;
}

// Holds an admission for the one call it guards.
template <class Call>
Result<std::invoke_result_t<Call&>> admitted(const SkipExistingMoveRequest& request, Call&& call) {
  // A local, so it is held until the call has returned and is released right after.
  auto admission = operations::acquire_operation_admission(
      request.registry, request.op_id, kMoveOperation, operations::OperationPhase::Executing);
  if (!admission) return fail(std::move(admission).error());
  // The results are nested: the outer one fails when admission was refused, which stops the whole
  // move, and the inner one is the call's own, which usually costs a single item.
  return call();
}

// Whether the destination folder is the source folder or lies below it,
// by their real paths: the walk would otherwise list what it just made.
bool destination_inside(const std::string& source, const std::string& destination) {
  std::error_code failed;
  // weakly_canonical resolves the part of a path that exists and normalises the rest, so a
  // destination that is not there yet can still be compared.
  const std::string folder = std::filesystem::weakly_canonical(source, failed).string();
  if (failed) return false;
  const std::string into = std::filesystem::weakly_canonical(destination, failed).string();
  if (failed) return false;
  // The added slash keeps /a/bc from counting as inside /a/b. The root already ends in one, and a
  // second would match nothing.
  return into == folder || into.starts_with(folder == "/" ? folder : folder + "/");
}

// Walks one source with an explicit stack, so deep trees do not use up the call stack. Its methods
// return false to stop the whole move and true to go on, even when the item at hand failed. The
// request and the tally are held by reference and must outlive the walk.
class MoveWalk {
 public:
  MoveWalk(const SkipExistingMoveRequest& request, std::uint64_t files_total, MoveTally& tally)
      : request_(request), files_total_(files_total), tally_(tally) {}

  bool run(const std::string& source, const std::string& destination) {
    // A value means the source was settled on the spot, as a file, a skip or a failure; none means
    // its folder is now on the stack.
    if (const auto step = begin(source, destination, hold_selected_source(source))) return *step;
    while (!folders_.empty()) {
      // begin may push onto folders_ and invalidate this reference, so the paths and the held
      // entry are built before it is called and the folder is not used afterwards.
      Folder& folder = folders_.back();
      if (folder.next < folder.listing.names.size()) {
        if (stopped()) return false;
        // The index advances before the entry is tried, so a failed entry is not met again.
        const std::string& name = folder.listing.names[folder.next++];
        std::string from = join_path(folder.source, name);
        std::string to = join_path(folder.destination, name);
        auto entry = hold_source_entry(folder.listing.handle, folder.source, name);
        // When a subfolder was opened it is now last on the stack, so its entries come before the
        // remaining ones of this folder.
        if (const auto step = begin(from, to, std::move(entry)); step && !*step) return false;
        continue;
      }
      if (folder.listing.read_error) {
        // Taking the error out of the listing lets the next turn go on to finish the folder; left
        // in place, it would be reported forever.
        const Error error = *std::exchange(folder.listing.read_error, std::nullopt);
        fail_item(folder.source, folder.source, error);
        continue;
      }
      const Folder done = std::move(folders_.back());
      folders_.pop_back();
      if (!finish(done)) return false;
    }
    return true;
  }

 private:
  struct Folder {
    std::string source;
    std::string destination;
    HeldSource held;  // the folder as it was read, removed at its end
    FolderListing listing;
    std::size_t next = 0;
    std::optional<mode_t> mode_at_end;  // of a destination folder made here
  };

  // True means stop, and the callers then return false at once. It is called outside admitted(),
  // so a paused move does not wait while holding an admission of its own.
  bool stopped() const {
    return operations::wait_at_pause_point(request_.control, request_.app, request_.op_id,
                                           request_.registry.clock());
  }

  void progress(const std::string& source) {
    emit_item_progress(request_, source, files_total_, tally_);
  }
  // The failure line and the progress event may name different paths: a parent folder that cannot
  // be made is listed by destination but shown by source.
  void fail_item(const std::string& line_path, const std::string& source, const Error& error) {
    add_failure(tally_, line_path, error_text(error));
    progress(source);
  }
  void skip(const std::string& source) {
    tally_.skipped = saturating_add(tally_.skipped, 1);
    progress(source);
  }
  // A refused admission stops the move, its text among the failures.
  bool refused(const Error& error) {
    tally_.failures.push_back(error.text());
    return false;
  }

  // One item: a value when it is settled (true to go on), none when a
  // folder was opened for its entries.
  // `held` is the item as read in its folder, or why it could not be.
  std::optional<bool> begin(const std::string& source, const std::string& destination,
                            Result<HeldSource> held) {
    if (stopped()) return false;
    const std::optional<struct stat> existing = metadata_of(destination);
    // A taken destination name settles the item as skipped even when the source could not be read.
    if (!held) {
      if (existing) {
        skip(source);
      } else {
        fail_item(source, source, held.error());
      }
      return true;
    }
    if (!S_ISDIR(held->info.st_mode)) return move_file(*held, destination, existing.has_value());
    // A folder whose name is taken by something else is left with all its content and counts as
    // one skipped item.
    if (existing && !S_ISDIR(existing->st_mode)) {
      skip(source);
      return true;
    }
    const mode_t mode = held->info.st_mode & 07777;
    auto made = admitted(request_, [&]() -> Result<bool> {
      TX_TRY(create_parent_folders(destination));
      // The owner's bits are added so that entries can be created inside: a 0555 folder is made as
      // 0755 and gets 0555 back in finish.
      if (::mkdir(destination.c_str(), mode | S_IRWXU) == 0) return true;
      // Saved at once, because the lstat in metadata_of may overwrite errno.
      const int error = errno;
      // False means the folder was already there and is merged into, not that the call failed.
      if (error == EEXIST && is_folder(metadata_of(destination))) return false;
      return fail_errno(error, destination);
    });
    if (!made) return refused(made.error());
    if (!*made) {
      fail_item(source, source, made->error());
      return true;
    }
    auto listing = list_folder(*held);
    if (!listing) {
      fail_item(source, source, listing.error());
      return true;
    }
    // The innermost value of made tells whether mkdir created the folder. Only then is a mode kept
    // for the end; a folder merged into keeps the mode it has.
    folders_.push_back({source, destination, std::move(*held), std::move(*listing), 0,
                        **made ? std::optional<mode_t>(mode) : std::nullopt});
    return std::nullopt;
  }

  bool move_file(const HeldSource& held, const std::string& destination, bool exists) {
    const std::string& source = held.path;
    if (exists) {
      skip(source);
      return true;
    }
    if (parent_folder(destination)) {
      auto made = admitted(request_, [&] { return create_parent_folders(destination); });
      if (!made) return refused(made.error());
      if (!*made) {
        fail_item(destination, source, made->error());
        return true;
      }
    }
    // Checked again because making the parents may have taken time, and the admission for the move
    // is a new one.
    if (stopped()) return false;
    auto moved = admitted(request_, [&] {
      return move_file_with_copy_fallback(held, destination, request_.control);
    });
    if (!moved) return refused(moved.error());
    if (*moved) {
      tally_.processed = saturating_add(tally_.processed, 1);
      tally_.completed.push_back(source);
    } else if (moved->error().kind() == ErrorKind::Cancelled) {
      // A cancelled file is neither processed nor failed, so the tally gets no entry for it.
      return false;
    } else if (moved->error().kind() == ErrorKind::Exists) {
      // Someone took the name since it was looked at: left alone, as any
      // existing destination is.
      tally_.skipped = saturating_add(tally_.skipped, 1);
    } else {
      add_failure(tally_, source, error_text(moved->error()));
    }
    progress(source);
    return true;
  }

  bool finish(const Folder& folder) {
    // Done after the entries have moved in, since the final mode may forbid writing, and before
    // the stop check, so a cancel at this point still leaves the right mode. It also restores bits
    // the umask took away in mkdir.
    if (folder.mode_at_end) ::chmod(folder.destination.c_str(), *folder.mode_at_end);
    if (stopped()) return false;
    auto removed = admitted(request_, [&] { return remove_source(folder.held); });
    if (!removed) return refused(removed.error());
    if (*removed) {
      // Folders are listed as completed but not counted as processed: a folder with three files
      // gives 3 processed and 4 completed sources.
      tally_.completed.push_back(folder.source);
      return true;
    }
    // Still holding skipped items, or gone already: it stays as it is. One
    // replaced by another item is left too, and said so.
    const int code = removed->error().os_code();
    // POSIX lets a folder that still has entries be reported as either ENOTEMPTY or EEXIST.
    if (code != ENOTEMPTY && code != EEXIST && code != ENOENT)
      fail_item(folder.source, folder.source, removed->error());
    return true;
  }

  const SkipExistingMoveRequest& request_;
  std::uint64_t files_total_;
  MoveTally& tally_;
  std::vector<Folder> folders_;  // the branch being walked, outermost first
};

FileOperationOutcome outcome_of(MoveTally tally, bool cancelled) {
  // The initialisers run in order, so the number of failures is read before the list is moved out.
  FileOperationOutcome outcome{.completed_sources = std::move(tally.completed),
                               .files_processed = tally.processed,
                               .files_failed = tally.failures.size(),
                               .failed_items = std::move(tally.failures)};
  // Cancellation decides the message even when there are failures; they stay in failed_items.
  // Partial success needs at least one moved file, so removed folders alone do not count.
  if (cancelled) {
    outcome.message = "Move cancelled by user";
    outcome.partial_success = tally.processed > 0;
    outcome.user_cancelled = true;
  } else if (outcome.files_failed > 0) {
    outcome.message = fmt::format(
        "Move completed with {} failure(s), {} item(s) processed, {} existing item(s) skipped",
        outcome.files_failed, tally.processed, tally.skipped);
    outcome.partial_success = tally.processed > 0;
  } else {
    outcome.success = true;
    outcome.message =
        fmt::format("Moved {} item(s), skipped {} existing item(s)", tally.processed, tally.skipped);
  }
  return outcome;
}

}  // namespace

FileOperationOutcome move_items_skipping_existing(const SkipExistingMoveRequest& request,
                                                  std::span<const std::string> sources,
                                                  const std::string& destination) {
  std::uint64_t files_total = 0;
  for (const std::string& source : sources) {
    // A root is never moved (it has no name to move under): one failure
    // line, not a walk of the whole file system.
    const std::uint64_t leaves = final_component(source) ? count_leaf_items(source) : 1;
    files_total = saturating_add(files_total, leaves);
  }
  // Each source adds at least 1, so this matters only for an empty list.
  files_total = std::max<std::uint64_t>(files_total, 1);
  MoveTally tally;
  for (const std::string& source : sources) {
    // Needed here as well as in the walk, because several branches below settle a source without
    // starting one.
    if (operations::wait_at_pause_point(request.control, request.app, request.op_id,
                                        request.registry.clock()))
      return outcome_of(std::move(tally), true);
    const std::optional<std::string> name = final_component(source);
    if (!name) {
      add_failure(tally, source, "Invalid source path");
      continue;
    }
    const std::string target = join_path(destination, *name);
    const std::optional<struct stat> item = metadata_of(source);
    const std::optional<struct stat> existing = metadata_of(target);
    // Device and inode together identify an item, whatever the paths look like. Without this test
    // an empty folder would be merged into itself and then removed as a finished source.
    if (item && existing && item->st_dev == existing->st_dev && item->st_ino == existing->st_ino) {
      // Moved into the folder that already holds it.
      tally.skipped = saturating_add(tally.skipped, 1);
      emit_item_progress(request, source, files_total, tally);
      continue;
    }
    if (is_folder(item) && destination_inside(source, destination)) {
      add_failure(tally, source, "Destination is inside the source folder");
      emit_item_progress(request, source, files_total, tally);
      continue;
    }
    // Sources after this one are not touched. A refused admission ends here as well, with its text
    // already among the failures.
    if (!move_entry_skipping_existing(request, source, target, files_total, tally))
      return outcome_of(std::move(tally), true);
  }
  return outcome_of(std::move(tally), false);
}

bool move_entry_skipping_existing(const SkipExistingMoveRequest& request, const std::string& source,
                                  const std::string& destination, std::uint64_t files_total,
                                  MoveTally& tally) {
  MoveWalk walk(request, files_total, tally);
  return walk.run(source, destination);
}

Result<void> move_file_with_copy_fallback(const HeldSource& source,
                                          const std::string& destination,
                                          const operations::OperationControl& control) {
  auto renamed = rename_source(source, destination, false);
  // Only EXDEV, a rename between file systems, goes on to copying. Any other error is returned as
  // it is, a taken name included.
  if (renamed || renamed.error().os_code() != EXDEV) return renamed;
  if (S_ISLNK(source.info.st_mode)) {
    // The new link is made and its folder synced before the source goes. An error in either step
    // returns early and leaves the source in place.
    TX_TRY(make_symbolic_link(TX_TRY(read_source_link(source)), destination, PublishMode::KeepExisting));
    TX_TRY(platform::sync_folder(split_folder_and_name(destination).folder));
    return remove_source(source);
  }
  // The gate ignores the byte count and only reports whether the move was cancelled, so a long
  // copy can be stopped midway.
  const MoveGate gate = [&control](std::uint64_t) { return control.cancelled().load(); };
  return move_file_across_devices(source, destination, DestinationRule::KeepExisting, gate);
}

// A folder holding two files and an empty subfolder counts 3. The result serves as a progress
// total, so read errors are ignored here.
std::uint64_t count_leaf_items(const std::string& path) {
  std::uint64_t count = 0;
  std::vector<std::string> folders;
  if (is_folder(metadata_of(path))) {
    folders.push_back(path);
  } else {
    return 1;
  }
  std::unique_ptr<char[]> buffer;
  while (!folders.empty()) {
    // Moved out before the pop, because the callback below pushes subfolders onto the same vector.
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    const platform::FileHandle handle(::open(folder.c_str(), kWalkFolderFlags));
    // A folder that cannot be opened counts as one item.
    if (!handle.valid()) {
      count = saturating_add(count, 1);
      continue;
    }
    std::uint64_t entries = 0;
    static_cast<void>(read_folder_entries(
        handle.get(), buffer,
        [&](const char* name) -> Result<void> {
          ++entries;
          std::string child = join_path(folder, name);
          // Links are not followed, so a link to a folder counts as one and cannot lead the count
          // in circles.
          if (is_folder(metadata_of(child))) {
            folders.push_back(std::move(child));
          } else {
            count = saturating_add(count, 1);
          }
          return {};
        },
        [](int) -> Result<void> { return {}; }));
    // An empty folder counts as one item; a folder with content counts its content.
    if (entries == 0) count = saturating_add(count, 1);
  }
  return std::max<std::uint64_t>(count, 1);
}

void emit_item_progress(const SkipExistingMoveRequest& request, const std::string& path,
                        std::uint64_t files_total, const MoveTally& tally) {
  // Done adds up skipped, moved and failed items and need not reach the total: with 10 leaves, a
  // skipped folder of 4 adds only 1, so moving the other 6 ends at 7. A file name can hold any
  // bytes, so one that is not valid UTF-8 is replaced by a fixed text in the event.
  const std::string name = item_name_of(path);
  const std::uint64_t done =
      saturating_add(saturating_add(tally.skipped, tally.processed), tally.failures.size());
  operations::emit_operation_progress(request.app, request.op_id, kMoveOperation,
                                      json::is_valid_utf8(name) ? name : "Processing...",
                                      {done, files_total, 0, 0});
}

}  // namespace tx::fileops
