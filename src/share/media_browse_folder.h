// The entries a Browse of a folder pages through: its folders and media
// files by name and type, in listing order. A renderer asks for a large
// folder page after page, so the names of a folder on local storage are
// kept a few seconds for the following pages, as long as the folder is the
// same one unchanged; sizes and types of a page's entries are always read
// when the page is made.
#pragma once

#include <chrono>
#include <memory>
#include <variant>
#include <vector>

#include "share/share_context.h"
#include "share/share_target.h"

namespace tx::share {

struct BrowseFolder {
  std::vector<FolderName> entries;  // folders and media files only
};

struct BrowseFolderKeeping {
  std::chrono::steady_clock::duration lifetime = std::chrono::seconds(10);
  // A folder changed this recently may change again within one tick of the
  // file system's coarse clock without its times moving: not kept.
  std::chrono::system_clock::duration settling = std::chrono::seconds(2);
  std::size_t most_folders = 4;
  std::size_t most_bytes = 8 * 1024 * 1024;
};

std::variant<std::shared_ptr<const BrowseFolder>, ShareStatus> browse_folder_entries(
    const ShareContext& share, const FolderToList& folder, const BrowseFolderKeeping& keeping = {});

// Drops every kept folder (tests, and a share's stop).
void forget_browse_folders();

}  // namespace tx::share
