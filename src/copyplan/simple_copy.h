// The simple copy command: every source copied into one destination folder
// within the dispatch call, with a byte count made first and one
// "operation-progress" per chunk of data written. Files are written whole
// before they get their name, so a failed copy keeps the file it was to
// replace; a copy onto itself, into its own subtree or round a folder link
// that leads back up is refused before anything is written or sent.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "records/file_operation_records.h"

namespace tx::core {
class App;
}

namespace tx::copyplan {

inline constexpr std::uint64_t kSimpleCopyChunkBytes = 1ULL << 20;

// The size of the item's own metadata, links not followed (folders count 0
// here), plus, for a real folder, what is below it; unreadable items count 0.
std::uint64_t measure_tree_bytes(const std::string& path);

struct FolderListingCloser {
  void operator()(DIR* listing) const { ::closedir(listing); }
};
using FolderListing = std::unique_ptr<DIR, FolderListingCloser>;

// The listing of a folder, links followed (null with errno set on failure).
FolderListing open_folder_listing(const std::string& path);

// Makes the folder and every missing one above it (mkdir -p under the
// umask): 0, or the errno of the step that failed; EEXIST when something
// other than a folder is in the way.
int make_folder_tree(const std::string& path);

// "Copied {} item(s)", or the text of the first failure (no
// "operation-complete" is sent then).
Result<records::OperationResult> copy_items_simply(core::App& app, std::span<const std::string> sources,
                                                   const std::string& destination);

}  // namespace tx::copyplan
