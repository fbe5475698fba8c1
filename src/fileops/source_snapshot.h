// The source snapshot of a plan entry: taken by the planner, read again by
// the run before each item so that a source changed since planning is not
// copied in its new state unnoticed.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fileops/copy_plan.h"
#include "fileops/path_parts.h"

namespace tx::fileops {

inline constexpr unsigned kSnapshotStatxMask =
    STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_BTIME | STATX_INO;

// From the item's own metadata (a link is not followed); `name` decides the
// hidden bit.
SourceSnapshot snapshot_from_statx(const struct statx& info, std::string_view name);

// The snapshot of a path now, a final link not followed.
Result<SourceSnapshot> read_source_snapshot(const std::string& path);

// Nothing, or the failure text: "Source changed after planning ({}): {}" when
// the source cannot be read, "Source changed after planning: {}. Restart the
// copy to use the new source state." when size, times, attributes or kind
// differ. A snapshot not `captured` is not checked.
std::optional<std::string> revalidate_planned_source(const SourceSnapshot& snapshot,
                                                     const std::string& source);

// The same check of the item `name` in the open folder `folder_fd`, for a
// source whose path may be too long for the system; `source` is its path
// in the texts.
std::optional<std::string> revalidate_planned_source_at(const SourceSnapshot& snapshot,
                                                        int folder_fd, const std::string& name,
                                                        const std::string& source);

// The same check, also telling whether it saw a regular file just now (false
// when the snapshot is not checked), so the caller may open the file without
// looking at it again, and which file object that was.
struct SourceRecheck {
  std::optional<std::string> change;
  bool regular_file = false;
  dev_t device = 0;
  ino_t inode = 0;
};
SourceRecheck recheck_planned_source(const SourceSnapshot& snapshot, const std::string& source);

// The change text when `now` (the source's own metadata, read just now by
// whatever means) differs from the snapshot; nothing when it does not.
std::optional<std::string> planned_source_change(const SourceSnapshot& snapshot,
                                                 const struct statx& now,
                                                 const std::string& source);

// The second of those texts, also used when a file changes while it is copied.
std::string source_changed_text(std::string_view source);

// Whether two stat records show the same size and modification time: what
// tells a file written meanwhile.
bool same_size_and_time(const struct stat& left, const struct stat& right);

}  // namespace tx::fileops
