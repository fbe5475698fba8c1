// The refusals the simple copy and move commands make before anything is
// written or sent, so that no copy destroys its own source: onto itself,
// into its own subtree, or round a folder link that leads back up.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace tx::copyplan {

// One selected source and where it goes.
struct SimpleCopyItem {
  std::string source;  // as passed
  std::string target;  // the destination joined with the source's name
};

// Whether the path is a folder when links are followed.
bool is_followed_folder(const std::string& path);

// "Destination does not exist: {destination}" unless it is a folder when
// links are followed; then each source's target, or "Invalid source path"
// for a source without a name.
Result<std::vector<SimpleCopyItem>> plan_simple_targets(std::span<const std::string> sources,
                                                        const std::string& destination);

// "Source and destination are the same item: {source}" when the target is
// the source by path, or names the same object (device and inode, links
// followed, so also through a link).
Result<void> refuse_same_item(const SimpleCopyItem& item);

// "Destination is inside the source folder: {source}" when the source is a
// folder (links followed) and the target lies inside it, by path or after
// the links on either side are resolved.
Result<void> refuse_target_inside_source(const SimpleCopyItem& item);

// For a folder source: walks its tree following links as the copy will and
// fails with "Folder link leads back to its own ancestor: {link}" for a link
// to a folder the walk is already inside (or above the source), or with
// "Destination is inside the source folder: {link}" for a link to a folder
// that holds the target, where the copy would feed on its own output.
// Folders that cannot be read are left to the copy to report.
Result<void> refuse_folder_link_loops(const SimpleCopyItem& item);

}  // namespace tx::copyplan
