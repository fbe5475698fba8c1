#include "copyplan/copy_plan_file_snapshot.h"

#include "platform/posix_metadata.h"

namespace tx::copyplan {
namespace {

// A stored time cannot lie before 1601; earlier ones (and a saturated
// minimum) are kept as 0, which the run compares like any other value.
std::uint64_t snapshot_time(const struct statx_timestamp& time) {
  const std::int64_t units = platform::file_time_from_unix(time.tv_sec, time.tv_nsec);
  return units < 0 ? 0 : static_cast<std::uint64_t>(units);
}

}  // namespace

SourceSnapshot snapshot_from_statx(const struct statx& info, std::string_view name) {
  const bool is_directory = S_ISDIR(info.stx_mode);
  SourceSnapshot snapshot;
  snapshot.size = is_directory ? 0 : info.stx_size;
  snapshot.last_write_time = snapshot_time(info.stx_mtime);
  snapshot.creation_time = (info.stx_mask & STATX_BTIME) != 0 ? snapshot_time(info.stx_btime) : 0;
  snapshot.attributes = platform::posix_attribute_bits(info.stx_mode, name);
  snapshot.is_directory = is_directory;
  snapshot.captured = true;
  return snapshot;
}

}  // namespace tx::copyplan
