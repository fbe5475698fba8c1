// The tree walk of the native search: depth first in listing order, each
// entry tested before the walk goes into it, links never entered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "fs/directory_listing.h"
#include "fs/search_criteria.h"
#include "fs/search_records.h"

namespace tx::fs {

inline constexpr std::uint64_t kSearchProgressEvery = 64;

// Appends the hits below `folder` (at most `criteria.result_limit` in all)
// and counts every entry looked at into `entries_examined`. With a progress
// target each hit is sent as "search-result-found" and followed by a
// progress report, and every 64th entry is reported too. A folder that
// cannot be listed and an entry that cannot be read are passed over.
// Error: "Search cancelled".
//
// The branch lives in a vector, not on the call stack, and only a few
// folders stay open (platform::FolderWalk), so any depth can be searched.
Result<void> search_directory(const std::string& folder, const NativeSearchCriteria& criteria,
                              std::vector<SearchHit>& hits, std::uint64_t& entries_examined,
                              const ItemFileSystem& fs = system_item_file_system());

}  // namespace tx::fs
