// The branch view: every item below a folder in one flat list, named by its
// path relative to that folder, for the panel mode that shows a whole
// branch at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fs/directory_listing.h"
#include "fs/listing_records.h"

namespace tx::fs {

// The view stops once it holds this many entries.
inline constexpr std::size_t kBranchViewMostEntries = 10'001;

// Body of `read_branch_view`. Walks the tree depth-first in pre-order
// without entering links (a root that is a link is followed); real folders
// are not listed, a link to a folder is, with `is_dir` true. "name" is the
// relative path joined with "/" (empty for a root that is a file) and
// "size" the item's own size. Unreadable parts are skipped. The first
// kBranchViewMostEntries items in walk order are kept, then sorted by the
// lower-cased name. Error: "Path does not exist: {}".
Result<std::vector<DirectoryEntry>> list_branch_view(
    std::string_view path, const ItemFileSystem& fs = system_item_file_system());

// The same list as the JSON reply of `read_branch_view`. Each record is
// made only while it is written, so a fresh process touches little memory.
Result<std::string> list_branch_view_json(std::string_view path,
                                          const ItemFileSystem& fs = system_item_file_system());

}  // namespace tx::fs
