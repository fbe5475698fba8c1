/*
 * Turns a statx result into the snapshot a copy plan keeps, and later reads the source again to
 * tell whether it still matches. The check by path and the check by open folder meet in one
 * private step, which turns a failed read or a difference into a text and otherwise hands on the
 * kind and identity just seen. Planned and fresh metadata pass through the same conversion, so
 * they can be compared field by field.
 */
#include "fileops/source_snapshot.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "platform/os_error.h"
#include "platform/posix_metadata.h"

namespace tx::fileops {
namespace {

// A negative result is clamped to 0, since a plain cast would turn -1 into 18446744073709551615.
std::uint64_t file_time(const struct statx_timestamp& time) {
  const std::int64_t units = platform::file_time_from_unix(time.tv_sec, time.tv_nsec);
  return units < 0 ? 0 : static_cast<std::uint64_t>(units);
}

// `name` in the folder `folder_fd`; `path` is what a failure names.
Result<struct statx> read_own_statx_at(int folder_fd, const char* name, const std::string& path) {
  struct statx info {};
  if (::statx(folder_fd, name, AT_SYMLINK_NOFOLLOW, kSnapshotStatxMask, &info) != 0) {
    return fail_errno(errno, path);
  }
  return info;
}

Result<struct statx> read_own_statx(const std::string& path) {
  return read_own_statx_at(AT_FDCWD, path.c_str(), path);
}

// A failed read and a difference both fill only `change`, leaving `regular_file` false and device
// and inode 0. Device and inode are handed on for the caller and are not compared with the
// snapshot.
SourceRecheck recheck_statx(const SourceSnapshot& snapshot, const Result<struct statx>& read,
                            const std::string& source) {
  if (!read) {
    return {fmt::format("Source changed after planning ({}): {}", source, read.error().os_text())};
  }
  if (auto change = planned_source_change(snapshot, *read, source)) return {std::move(change)};
  return {std::nullopt, S_ISREG(read->stx_mode), ::makedev(read->stx_dev_major, read->stx_dev_minor),
          read->stx_ino};
}

}  // namespace

SourceSnapshot snapshot_from_statx(const struct statx& info, std::string_view name) {
  const bool is_directory = S_ISDIR(info.stx_mode);
  // A folder gets size 0 whatever statx reports. Where no creation time is given the field is 0
  // too, and a later read that lacks it gets the same 0, so its absence is not taken for a change.
  return SourceSnapshot{
      .size = is_directory ? 0 : info.stx_size,
      .last_write_time = file_time(info.stx_mtime),
      .creation_time = (info.stx_mask & STATX_BTIME) != 0 ? file_time(info.stx_btime) : 0,
      .attributes = platform::posix_attribute_bits(info.stx_mode, name),
      .mode = info.stx_mode,
      .is_directory = is_directory,
      .captured = true,
  };
}

Result<SourceSnapshot> read_source_snapshot(const std::string& path) {
  const struct statx info = TX_TRY(read_own_statx(path));
  return snapshot_from_statx(info, item_name_of(path));
}

std::string source_changed_text(std::string_view source) {
  return fmt::format(
      "Source changed after planning: {}. Restart the copy to use the new source state.", source);
}

std::optional<std::string> planned_source_change(const SourceSnapshot& snapshot,
                                                 const struct statx& now_info,
                                                 const std::string& source) {
  const SourceSnapshot now = snapshot_from_statx(now_info, item_name_of(source));
  // The mode's permission bits are not part of the comparison: the Windows
  // attributes it stands for only carry the owner's write bit.
  const bool same = now.size == snapshot.size && now.last_write_time == snapshot.last_write_time &&
                    now.creation_time == snapshot.creation_time &&
                    now.attributes == snapshot.attributes &&
                    now.is_directory == snapshot.is_directory;
  if (same) return std::nullopt;
  return source_changed_text(source);
}

SourceRecheck recheck_planned_source(const SourceSnapshot& snapshot, const std::string& source) {
  if (!snapshot.captured) return {};
  return recheck_statx(snapshot, read_own_statx(source), source);
}

// `name` is what gets looked up, but the hidden bit is worked out from the last part of `source`,
// so both must name the same item or an unchanged file could be reported as changed.
std::optional<std::string> revalidate_planned_source_at(const SourceSnapshot& snapshot,
                                                        int folder_fd, const std::string& name,
                                                        const std::string& source) {
  if (!snapshot.captured) return std::nullopt;
  return recheck_statx(snapshot, read_own_statx_at(folder_fd, name.c_str(), source), source).change;
}

std::optional<std::string> revalidate_planned_source(const SourceSnapshot& snapshot,
                                                     const std::string& source) {
  return recheck_planned_source(snapshot, source).change;
}

bool same_size_and_time(const struct stat& left, const struct stat& right) {
  // Seconds and nanoseconds must both match, so 10 s + 1 ns and 10 s + 2 ns count as different
  // times.
  return left.st_size == right.st_size && left.st_mtim.tv_sec == right.st_mtim.tv_sec &&
         left.st_mtim.tv_nsec == right.st_mtim.tv_nsec;
}

}  // namespace tx::fileops
