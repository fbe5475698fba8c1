// The native search: a request checked and prepared, the tree walked, the
// hits answered (at most 200, in walk order).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "fs/directory_listing.h"
#include "fs/search_criteria.h"
#include "fs/search_records.h"

namespace tx::fs {

// The hits below `request.path`. With `cancel_flag` the walk stops with
// "Search cancelled" once it is set; with `progress_target` every hit is
// streamed and progress reported, and one last report follows a walk that
// ended well. Errors, checked in this order: "Path does not exist: {}",
// "Invalid Regex: {}", "Invalid content Regex: {}", the hex pattern's
// texts, "Search cancelled".
Result<std::vector<SearchHit>> run_native_search(
    const SearchRequest& request, const std::atomic<bool>* cancel_flag = nullptr,
    std::optional<SearchProgressTarget> progress_target = std::nullopt,
    const ItemFileSystem& fs = system_item_file_system());

// A file time (100 ns units since 1601) as "%Y-%m-%d %H:%M" in local time.
std::string format_modified_text(std::int64_t file_time);

}  // namespace tx::fs
