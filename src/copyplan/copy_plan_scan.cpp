#include "copyplan/copy_plan_scan.h"

#include <dirent.h>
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

namespace tx::copyplan {
namespace {


struct DirectoryCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};
using OpenDirectory = std::unique_ptr<DIR, DirectoryCloser>;

struct Frame {
  OpenDirectory listing;
  std::string source;
  std::string target;
  SourceSnapshot snapshot;
};

// Opened without following a link and without blocking on anything but a folder.
OpenDirectory open_listing(int parent_fd, const char* name) {
  const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* directory = ::fdopendir(fd);
  if (directory == nullptr) ::close(fd);
  return OpenDirectory(directory);
}

SpecialEntryKind special_kind_of_non_folder(mode_t mode) {
  if (S_ISLNK(mode)) return SpecialEntryKind::SymbolicLink;
  if (S_ISREG(mode)) return SpecialEntryKind::None;
  return SpecialEntryKind::OtherReparsePoint;  // FIFOs, sockets and devices are never opened
}

FolderIdentity identity_of(const struct statx& info) {
  return {::makedev(info.stx_dev_major, info.stx_dev_minor), info.stx_ino};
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
      OpenDirectory listing = open_listing(AT_FDCWD, item.source.c_str());
      if (!listing) {
        TX_TRY(push(CopyPlanEntryKind::Special, SpecialEntryKind::Unenumerable, item.source,
                    item.target, snapshot));
        continue;
      }
      if (item.target_folder && *item.target_folder == identity_of(info)) {
        return PlanScan(report_inside_source(item.target, item.source));
      }
      TX_TRY(push(CopyPlanEntryKind::FolderStart, SpecialEntryKind::None, item.source, item.target,
                  snapshot));
      frames_.push_back({std::move(listing), item.source, item.target, snapshot});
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
  Result<void> push_non_folder(mode_t mode, const std::string& source, const std::string& target,
                               const SourceSnapshot& snapshot) {
    const SpecialEntryKind special = special_kind_of_non_folder(mode);
    return push(special == SpecialEntryKind::None ? CopyPlanEntryKind::File : CopyPlanEntryKind::Special,
                special, source, target, snapshot);
  }

  // Walks the folders on the stack; a value ends the scan early.
  Result<std::optional<PlanScan>> walk(const PlannedItem& item) {
    while (!frames_.empty()) {
      if (cancelled_.load()) return PlanScan(PlanningCancelled{});
      Frame& frame = frames_.back();
      errno = 0;
      const struct dirent* entry = ::readdir(frame.listing.get());
      if (entry == nullptr) {
        if (errno != 0) {
          return fail_text(ErrorKind::Io,
                           fmt::format("Copy planning could not enumerate a directory entry: {}; "
                                       "no files were changed",
                                       Error::from_errno(errno, frame.source).os_text()));
        }
        TX_TRY(push(CopyPlanEntryKind::FolderEnd, SpecialEntryKind::None, frame.source,
                    frame.target, frame.snapshot));
        frames_.pop_back();
        continue;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::string source = fileops::join_path(frame.source, name);
      std::string target = fileops::join_path(frame.target, name);
      const int folder_fd = ::dirfd(frame.listing.get());
      struct statx info {};
      if (::statx(folder_fd, entry->d_name, AT_SYMLINK_NOFOLLOW, fileops::kSnapshotStatxMask,
                  &info) != 0) {
        // Gone since it was listed: the run reports it when it gets there.
        count_item(0);
        TX_TRY(push(CopyPlanEntryKind::Special, SpecialEntryKind::Uninspectable, std::move(source),
                    std::move(target), SourceSnapshot{}));
        continue;
      }
      const SourceSnapshot snapshot = fileops::snapshot_from_statx(info, name);
      const bool is_directory = S_ISDIR(info.stx_mode);
      count_item(is_directory ? 0 : snapshot.size);
      if (cancelled_.load()) return PlanScan(PlanningCancelled{});
      if (!is_directory) {
        TX_TRY(push_non_folder(info.stx_mode, source, target, snapshot));
        continue;
      }
      if (item.target_folder && *item.target_folder == identity_of(info)) {
        return PlanScan(report_inside_source(item.target, item.source));
      }
      OpenDirectory listing = open_listing(folder_fd, entry->d_name);
      if (!listing) {
        TX_TRY(push(CopyPlanEntryKind::Special, SpecialEntryKind::Unenumerable, std::move(source),
                    std::move(target), snapshot));
        continue;
      }
      TX_TRY(push(CopyPlanEntryKind::FolderStart, SpecialEntryKind::None, source, target, snapshot));
      frames_.push_back({std::move(listing), std::move(source), std::move(target), snapshot});
    }
    return std::nullopt;
  }

  const std::atomic<bool>& cancelled_;
  CopyPlanWriter plan_;
  std::vector<Frame> frames_;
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
