// The pinned local folders and files of the panels that still exist.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fs/directory_listing.h"
#include "fs/listing_records.h"

namespace tx::fs {

inline constexpr std::size_t kMaxPinnedPaths = 128;

// The entry of one pinned path, or none: for a path that is not absolute,
// holds "." or ".." as a component, a NUL or "::", has no final name (the
// root), or whose item cannot be read. "path" keeps the text as received.
std::optional<LocalPinEntry> build_local_pin_entry(
    const std::string& path, const ItemFileSystem& fs = system_item_file_system());

// The entries of the paths that yield one, in the order of `paths`.
std::vector<LocalPinEntry> build_local_pin_entries(
    const std::vector<std::string>& paths, const ItemFileSystem& fs = system_item_file_system());

}  // namespace tx::fs
