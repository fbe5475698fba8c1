// Making a folder a managed root, and finding the managed root that holds a
// path: the nearest folder at or above it whose ".tx" holds a store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "portable_metadata/metadata_records.h"

namespace tx::portable_metadata {

inline constexpr std::string_view kDefaultInteropMode = "tx-only";

// The status of a root whose store opened. `writable` is false only when the
// store file's mode has no write bit (chmod a-w); a store whose status cannot
// be read counts as writable.
ManagedRootStatus available_root_status(std::string_view root, std::string mode);

// Opens (so creates) the root's store and stores the mode verbatim. A failed
// opening is a status with `available` false and its text; only a full disk
// (which leaves nothing made) and a failed write of the mode fail.
Result<ManagedRootStatus> initialize_managed_root(std::string_view root, const std::optional<std::string>& mode);

// Walks from the path (from its folder, for a regular file) up to "/" by
// removing components of the given text; the first folder whose store path
// exists is opened and its status answered; none when no folder holds one.
// A relative or empty path is refused: the walk would depend on the working
// folder.
Result<std::optional<ManagedRootStatus>> find_managed_root(std::string_view path);

}  // namespace tx::portable_metadata
