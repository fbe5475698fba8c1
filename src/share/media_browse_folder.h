// The entries a Browse of a folder pages through: its folders and media
// files by name and type, in listing order. Every Browse lists the folder
// anew (nothing is kept between requests); only the names and types are
// read for the whole folder, and the sizes and types of a page's entries
// when the page is made.
#pragma once

#include <memory>
#include <variant>
#include <vector>

#include "share/share_context.h"
#include "share/share_target.h"

namespace tx::share {

struct BrowseFolder {
  std::vector<FolderName> entries;  // folders and media files only
};

std::variant<std::shared_ptr<const BrowseFolder>, ShareStatus> browse_folder_entries(const ShareContext& share,
                                                                                     const FolderToList& folder);

}  // namespace tx::share
