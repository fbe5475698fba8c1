#include "fileops/item_move.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "fileops/durable_file_move.h"
#include "fileops/held_items.h"
#include "fileops/held_source.h"
#include "fileops/in_use_probe.h"
#include "fileops/item_tree_copy.h"
#include "fileops/link_copy.h"
#include "fileops/path_parts.h"
#include "fileops/shell_error_text.h"

namespace tx::fileops {
namespace {

enum class MovePhase : std::uint8_t { Enter, EndMerge, EndRebuild };

// An item to enter is named in the held folder it was listed in (none for
// the selected item, found by its path); a folder's end holds the folder as
// it was read.
struct MoveStep {
  std::string source;
  std::string destination;
  MovePhase step = MovePhase::Enter;
  HeldFolder listed_in;
  std::string name;
  HeldSource folder;
};

std::atomic<std::uint64_t> node_counter{0};

std::optional<struct stat> own_entry(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return info;
}

bool same_object(const struct stat& left, const struct stat& right) {
  return left.st_dev == right.st_dev && left.st_ino == right.st_ino;
}

ItemResult taken_name() { return {code_value(ShellErrorCode::AlreadyExists), {}}; }

// A FIFO or socket made anew under a hidden name beside its destination and
// renamed over it, then the source removed.
Result<void> move_special(const HeldSource& source, const std::string& destination) {
  const struct stat& info = source.info;
  const FolderAndName where = split_folder_and_name(destination);
  const std::string hidden = join_path(
      where.folder, fmt::format(".tx-move-node-{}-{}.tmp", ::getpid(), node_counter.fetch_add(1) + 1));
  if (::mknodat(AT_FDCWD, hidden.c_str(), info.st_mode & (S_IFMT | 07777), 0) != 0) {
    return fail_errno(errno, destination);
  }
  ::fchmodat(AT_FDCWD, hidden.c_str(), info.st_mode & 07777, 0);
  const struct timespec times[2] = {info.st_atim, info.st_mtim};
  ::utimensat(AT_FDCWD, hidden.c_str(), times, AT_SYMLINK_NOFOLLOW);
  if (::rename(hidden.c_str(), destination.c_str()) != 0) {
    const int error = errno;
    ::unlink(hidden.c_str());
    return fail_errno(error, destination);
  }
  return remove_source(source);
}

Result<void> move_link(const HeldSource& source, const std::string& destination, bool replace) {
  TX_TRY(make_symbolic_link(TX_TRY(read_source_link(source)), destination,
                            replace ? PublishMode::ReplaceExisting : PublishMode::KeepExisting));
  return remove_source(source);
}

class Mover {
 public:
  explicit Mover(EngineRun& run) : run_(run) {}

  void run(const std::string& source, const std::string& destination) {
    pending_.push_back({.source = source, .destination = destination});
    while (!pending_.empty() && !run_.aborted()) {
      MoveStep item = std::move(pending_.back());
      pending_.pop_back();
      switch (item.step) {
        case MovePhase::Enter: enter(item); break;
        case MovePhase::EndMerge: end_folder(item, false); break;
        case MovePhase::EndRebuild: end_folder(item, true); break;
      }
    }
    // A stopped run drops the files it staged; their sources stay.
    if (!run_.aborted()) finish_batch();
    // Folders rebuilt before a stop still take their modes; their sources stay.
    for (auto item = pending_.rbegin(); item != pending_.rend(); ++item) {
      if (item->step == MovePhase::EndRebuild) finish_folder(item->destination, item->folder.info);
    }
  }

 private:
  void enter(const MoveStep& item) {
    const ShellItem shell_item = shell_item_of_path(item.source);
    if (!run_.pre(shell_item)) return;
    auto held = item.listed_in ? hold_source_entry(item.listed_in, parent_of(item), item.name)
                               : hold_selected_source(item.source);
    if (!held) return run_.post_failure(shell_item, held.error());
    const struct stat& info = held->info;
    const auto existing = own_entry(item.destination);
    const bool is_folder = S_ISDIR(info.st_mode);
    if (existing && !same_object(info, *existing)) {
      if (is_folder && S_ISDIR(existing->st_mode)) return open_folder(item, *held, MovePhase::EndMerge);
      if (is_folder || S_ISDIR(existing->st_mode)) return run_.post(shell_item, taken_name());
    }
    const bool replace = existing.has_value();
    if (same_file_system(info, item.destination)) {
      if (rename_whole(item, shell_item, *held, replace)) return;
    }
    rebuild(item, shell_item, *held, replace);
  }

  // The path of the folder an entry is listed in, for its reports.
  static std::string parent_of(const MoveStep& item) {
    return parent_folder(item.source).value_or(".");
  }

  bool same_file_system(const struct stat& info, const std::string& destination) {
    struct stat folder {};
    const std::string parent = parent_folder(destination).value_or(".");
    return ::stat(parent.c_str(), &folder) == 0 && folder.st_dev == info.st_dev;
  }

  // True when settled here; false when the rename was refused across file
  // systems (a bind mount of the same one) and the item is to be rebuilt.
  bool rename_whole(const MoveStep& item, const ShellItem& shell_item, const HeldSource& source,
                    bool replace) {
    const struct stat& info = source.info;
    const HeldScan scan = find_held_file(item.source);
    if (scan.held) {
      run_.post(shell_item_of_path(*scan.held), {code_value(ShellErrorCode::SharingViolation), {}});
      return true;
    }
    if (replace && S_ISREG(info.st_mode) && is_held_by_another_process(item.destination)) {
      run_.post(shell_item, {code_value(ShellErrorCode::DestinationInUse), {}});
      return true;
    }
    const Result<void> done = rename_source(source, item.destination, replace);
    if (!done && done.error().os_code() == EXDEV) return false;
    run_.settle(shell_item, done, run_.done(), scan.bytes);
    return true;
  }

  void rebuild(const MoveStep& item, const ShellItem& shell_item, const HeldSource& source,
               bool replace) {
    const struct stat& info = source.info;
    if (S_ISDIR(info.st_mode)) return open_folder(item, source, MovePhase::EndRebuild);
    if (S_ISREG(info.st_mode)) return stage_file(item, shell_item, source, replace);
    const std::uint64_t before = run_.done();
    Result<void> moved;
    if (S_ISLNK(info.st_mode)) {
      moved = move_link(source, item.destination, replace);
    } else if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) {
      moved = move_special(source, item.destination);
    } else {
      return run_.post(shell_item, {kUnspecifiedFailure, std::string(kDevicesNotMoved)});
    }
    run_.settle(shell_item, moved, before, 0);
  }

  // The file joins the batch, which is finished when full, before a folder's
  // end and at the end of the run; the file is reported once it has its
  // name. A file that cannot be staged is reported after those staged before
  // it, so reports keep the walk's order.
  void stage_file(const MoveStep& item, const ShellItem& shell_item, const HeldSource& source,
                  bool replace) {
    const auto size = static_cast<std::uint64_t>(source.info.st_size);
    if (!batch_.has_room_for(size)) finish_batch();
    if (run_.aborted()) return;
    const std::uint64_t before = run_.done();
    Result<void> staged = batch_.stage(
        source, item.destination,
        replace ? DestinationRule::ReplaceExisting : DestinationRule::KeepExisting, run_.file_gate());
    if (run_.aborted()) return;
    if (!staged) {
      finish_batch();
      return run_.settle(shell_item, staged, before, size);
    }
    batched_.push_back({shell_item, before, size});
    if (!batch_.has_room_for(0)) finish_batch();
  }

  void finish_batch() {
    if (batched_.empty()) return;
    std::vector<Result<void>> results = batch_.finish();
    for (std::size_t at = 0; at < batched_.size(); ++at) {
      const BatchedFile& file = batched_[at];
      run_.settle(file.item, results[at], file.before, file.bytes);
    }
    batched_.clear();
  }

  // The folder's entries go one by one, each read in the folder held open
  // here; the folder itself is settled at its end, when it should be empty.
  // A folder to be rebuilt is made once its source was opened and listed.
  void open_folder(const MoveStep& item, const HeldSource& folder, MovePhase end) {
    const ShellItem shell_item = shell_item_of_path(item.source);
    auto opened = open_source_folder(folder);
    if (!opened) return run_.post_failure(shell_item, opened.error());
    auto names = read_source_names((*opened)->get(), item.source);
    if (!names) return run_.post_failure(shell_item, names.error());
    if (end == MovePhase::EndRebuild && ::mkdir(item.destination.c_str(), 0700) != 0) {
      return run_.post_failure(shell_item, Error::from_errno(errno, item.destination));
    }
    pending_.push_back({.source = item.source, .destination = item.destination, .step = end,
                        .folder = folder});
    for (auto name = names->rbegin(); name != names->rend(); ++name) {
      pending_.push_back({.source = join_path(item.source, *name),
                          .destination = join_path(item.destination, *name),
                          .listed_in = *opened,
                          .name = *name});
    }
  }

  void end_folder(const MoveStep& item, bool rebuilt) {
    finish_batch();
    if (run_.aborted()) return;
    if (rebuilt) finish_folder(item.destination, item.folder.info);
    const ShellItem shell_item = shell_item_of_path(item.source);
    if (auto removed = remove_source(item.folder); !removed) {
      return run_.post_failure(shell_item, removed.error());
    }
    run_.post(shell_item, ItemResult::done());
  }

  // A staged file waiting for its report.
  struct BatchedFile {
    ShellItem item;
    std::uint64_t before = 0;  // the run's bytes done when it was staged
    std::uint64_t bytes = 0;
  };

  EngineRun& run_;
  std::vector<MoveStep> pending_;
  FileMoveBatch batch_;
  std::vector<BatchedFile> batched_;  // in the order of the batch's files
};

}  // namespace

void move_item_tree(EngineRun& run, const std::string& source, const std::string& destination) {
  Mover(run).run(source, destination);
}

}  // namespace tx::fileops
