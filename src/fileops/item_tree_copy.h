// Copy and duplicate in the item operation engine: one item and everything
// below it copied to a new name that must not exist yet. Folders are made
// private while they fill and take the source's mode and times at the end.
#pragma once

#include <string>

#include "fileops/item_engine_run.h"

namespace tx::fileops {

void copy_item_tree(EngineRun& run, const std::string& source, const std::string& destination);

// Folder entries by name, "." and ".." left out; a folder that cannot be
// listed gives the system's error.
Result<std::vector<std::string>> list_folder_names(const std::string& folder);

// A made folder takes the source folder's mode and times; a failure leaves
// it private, which loses nothing.
void finish_folder(const std::string& destination, const struct stat& source_info);

}  // namespace tx::fileops
