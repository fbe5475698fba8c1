#include "copyplan/copy_plan_scan.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "copyplan/copy_plan_file_writer.h"
#include "copyplan/copy_validation.h"
#include "copyplan/plan_session_sweep.h"
#include "fileops/path_parts.h"
#include "fileops/source_snapshot.h"
#include "platform/file_handle.h"

namespace tx::copyplan {
namespace {


// A folder on the branch the walk stands in. Only one folder is held open,
// the deepest, and the walk climbs back out through "..", so a chain of any
// depth needs neither a handle per level nor a path per level: the branch's
// two paths are kept once, each level knowing only where its part ends.
struct Level {
  FolderIdentity identity;
  std::string names;  // the folder's listing, each name ended by a NUL
  std::size_t next = 0;  // where in `names` the next name begins
  std::size_t source_size = 0;
  std::size_t target_size = 0;
  SourceSnapshot snapshot;
};

SpecialEntryKind special_kind_of_non_folder(mode_t mode) {
  if (S_ISLNK(mode)) return SpecialEntryKind::SymbolicLink;
  if (S_ISREG(mode)) return SpecialEntryKind::None;
  return SpecialEntryKind::OtherReparsePoint;  // FIFOs, sockets and devices are never opened
}

FolderIdentity identity_of(const struct statx& info) {
  return {::makedev(info.stx_dev_major, info.stx_dev_minor), info.stx_ino};
}

Error enumeration_failure(int code, std::string_view folder) {
  return Error::of_kind(ErrorKind::Io)
      .with_fixed_text(fmt::format("Copy planning could not enumerate a directory entry: {}; "
                                   "no files were changed",
                                   Error::from_errno(code, std::string(folder)).os_text()));
}

// Every entry goes to the writer, which keeps a small plan in memory and
// spills a large one to its session; an early end drops the writer and with
// it any session it made.
class Scan {
 public:
  Scan(const PlanningPlace& place, const std::atomic<bool>& cancelled)
      : cancelled_(cancelled), plan_(place.root, place.sessions, place.limits) {}

  Result<PlanScan> run(std::span<const PlannedItem> items) {
    for (const PlannedItem& item : items) {
      if (cancelled_.load()) return PlanningCancelled{};
      struct statx info {};
      if (::statx(AT_FDCWD, item.source.c_str(), AT_SYMLINK_NOFOLLOW, fileops::kSnapshotStatxMask,
                  &info) != 0) {
        count_item(0);
        TX_TRY(push(CopyPlanEntryKind::Special, SpecialEntryKind::Uninspectable, item.source,
                    item.target, SourceSnapshot{}));
        continue;
      }
      const SourceSnapshot snapshot =
          fileops::snapshot_from_statx(info, fileops::item_name_of(item.source));
      const bool is_directory = S_ISDIR(info.stx_mode);
      count_item(is_directory || S_ISLNK(info.stx_mode) ? 0 : snapshot.size);
      if (cancelled_.load()) return PlanningCancelled{};
      if (!is_directory) {
        TX_TRY(push_non_folder(info.stx_mode, item.source, item.target, snapshot));
        continue;
      }
      platform::FileHandle folder(::open(item.source.c_str(), fileops::kWalkFolderFlags));
      if (!folder.valid()) {
        TX_TRY(push(CopyPlanEntryKind::Special, SpecialEntryKind::Unenumerable, item.source,
                    item.target, snapshot));
        continue;
      }
      if (item.target_folder && *item.target_folder == identity_of(info)) {
        return PlanScan(report_inside_source(item.target, item.source));
      }
      source_ = item.source;
      target_ = item.target;
      TX_TRY(enter(std::move(folder), snapshot));
      auto walked = TX_TRY(walk(item));
      if (walked) return std::move(*walked);
    }
    return PlanScan(TX_TRY(std::move(plan_).finish()));
  }

 private:
  Result<void> push(CopyPlanEntryKind kind, SpecialEntryKind special, std::string source,
                    std::string target, const SourceSnapshot& snapshot) {
    return plan_.push_entry({kind, special, std::move(source), std::move(target), snapshot});
  }
  void count_item(std::uint64_t bytes) {
    plan_.add_item();
    plan_.add_bytes(bytes);
  }
  Result<void> push_non_folder(mode_t mode, std::string source, std::string target,
                               const SourceSnapshot& snapshot) {
    const SpecialEntryKind special = special_kind_of_non_folder(mode);
    return push(special == SpecialEntryKind::None ? CopyPlanEntryKind::File : CopyPlanEntryKind::Special,
                special, std::move(source), std::move(target), snapshot);
  }

  // Reads the listing of `folder`, whose paths the branch now ends in, and
  // makes it the deepest level.
  Result<void> enter(platform::FileHandle folder, const SourceSnapshot& snapshot) {
    const auto identity = fileops::folder_identity_of(folder.get());
    if (!identity) return fail(enumeration_failure(errno, source_));
    Level level{.identity = *identity, .source_size = source_.size(),
                .target_size = target_.size(), .snapshot = snapshot};
    TX_TRY(fileops::read_folder_entries(
        folder.get(), listing_buffer_,
        [&level](const char* name) -> Result<void> {
          level.names.append(name);
          level.names.push_back('\0');
          return {};
        },
        [this](int code) -> Result<void> { return fail(enumeration_failure(code, source_)); }));
    TX_TRY(push(CopyPlanEntryKind::FolderStart, SpecialEntryKind::None, source_, target_, snapshot));
    levels_.push_back(std::move(level));
    current_ = std::move(folder);
    return {};
  }

  // Ends the deepest level and climbs to the one above, which must still be
  // the folder it was.
  Result<void> leave() {
    TX_TRY(push(CopyPlanEntryKind::FolderEnd, SpecialEntryKind::None, source_, target_,
                levels_.back().snapshot));
    levels_.pop_back();
    if (levels_.empty()) {
      current_.reset();
      return {};
    }
    source_.resize(levels_.back().source_size);
    target_.resize(levels_.back().target_size);
    if (!fileops::climb_folders(current_, 1, levels_.back().identity)) {
      return fail(enumeration_failure(errno != 0 ? errno : ENOENT, source_));
    }
    return {};
  }

  // Walks the levels; a value ends the scan early.
  Result<std::optional<PlanScan>> walk(const PlannedItem& item) {
    while (!levels_.empty()) {
      if (cancelled_.load()) return PlanScan(PlanningCancelled{});
      Level& level = levels_.back();
      if (level.next == level.names.size()) {
        TX_TRY(leave());
        continue;
      }
      const std::string name(level.names.c_str() + level.next);
      level.next += name.size() + 1;
      struct statx info {};
      if (::statx(current_.get(), name.c_str(), AT_SYMLINK_NOFOLLOW, fileops::kSnapshotStatxMask,
                  &info) != 0) {
        // Gone since it was listed: the run reports it when it gets there.
        count_item(0);
        TX_TRY(push(CopyPlanEntryKind::Special, SpecialEntryKind::Uninspectable,
                    fileops::join_path(source_, name), fileops::join_path(target_, name),
                    SourceSnapshot{}));
        continue;
      }
      const SourceSnapshot snapshot = fileops::snapshot_from_statx(info, name);
      const bool is_directory = S_ISDIR(info.stx_mode);
      count_item(is_directory ? 0 : snapshot.size);
      if (cancelled_.load()) return PlanScan(PlanningCancelled{});
      if (!is_directory) {
        TX_TRY(push_non_folder(info.stx_mode, fileops::join_path(source_, name),
                               fileops::join_path(target_, name), snapshot));
        continue;
      }
      if (item.target_folder && *item.target_folder == identity_of(info)) {
        return PlanScan(report_inside_source(item.target, item.source));
      }
      platform::FileHandle folder(::openat(current_.get(), name.c_str(), fileops::kWalkFolderFlags));
      if (!folder.valid()) {
        TX_TRY(push(CopyPlanEntryKind::Special, SpecialEntryKind::Unenumerable,
                    fileops::join_path(source_, name), fileops::join_path(target_, name), snapshot));
        continue;
      }
      source_ = fileops::join_path(source_, name);
      target_ = fileops::join_path(target_, name);
      TX_TRY(enter(std::move(folder), snapshot));
    }
    return std::nullopt;
  }

  const std::atomic<bool>& cancelled_;
  CopyPlanWriter plan_;
  std::vector<Level> levels_;
  platform::FileHandle current_;  // the deepest level's folder
  std::string source_;  // the paths of the deepest level
  std::string target_;
  std::unique_ptr<char[]> listing_buffer_;
};

}  // namespace

Result<PlanScan> build_local_copy_plan(const PlanningPlace& place,
                                       std::span<const PlannedItem> items,
                                       const std::atomic<bool>& cancelled) {
  remove_stale_plan_sessions(place.root.folder, std::chrono::system_clock::now());
  Scan scan(place, cancelled);
  return scan.run(items);
}

}  // namespace tx::copyplan
