// A plan entry's snapshot from the item's own metadata, in the terms the plan
// file stores: times as 100-nanosecond units since 1601, the attribute bits
// the listings use.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <string_view>

#include "copyplan/copy_plan_file_entry.h"

namespace tx::copyplan {

// What a snapshot needs of statx; the birth time is used where the file
// system reports one.
inline constexpr unsigned kSnapshotStatxMask =
    STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_BTIME;

// From statx of the item with a final link not followed; `name` (the item's
// last path component) decides the hidden bit. `captured` is true.
SourceSnapshot snapshot_from_statx(const struct statx& info, std::string_view name);

}  // namespace tx::copyplan
