// How many selected items are real folders, how many of those hold anything
// and how many could not be read: what the interface words its delete
// confirmation with. Only reads, one level deep and at most one listing
// read per folder, so its cost does not grow with the folders' size.
#pragma once

#include <span>
#include <string>

#include "platform/item_file_system.h"
#include "records/file_operation_records.h"

namespace tx::copyplan {

// Never fails: a path that cannot be inspected is counted as unreadable.
// Items are read without following links, and a link or the root of a
// mount is not a folder here (as the delete walks treat them). No path is
// normalised or deduplicated.
records::DeleteInspection inspect_delete_selection(
    std::span<const std::string> paths,
    const platform::ItemFileSystem& fs = platform::system_item_file_system());

}  // namespace tx::copyplan
