// The simple delete, rename and new-folder commands: each runs within the
// dispatch call and changes local items directly, for good.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "records/file_operation_records.h"

namespace tx::core {
class App;
}

namespace tx::copyplan {

// Removes each source with everything below it, never following a link
// (a link is removed as itself). "Deleted {} item(s)", or "Failed to delete
// {source}: {}" at the first failure; what was deleted before stays deleted
// and no "operation-complete" is sent.
Result<records::OperationResult> delete_items_simply(core::App& app, std::span<const std::string> sources);

// One rename(2), replacing an existing file at `new_path`. A folder is
// never put in place of an existing item (Linux would replace an empty
// folder): "Failed to rename: {}".
Result<void> rename_item_simply(const std::string& old_path, const std::string& new_path);

// Makes the one folder `name` inside `path`: "Invalid folder name: {name}"
// unless `name` is one name, "Folder already exists: {name}" when anything
// is there (links followed), "Failed to create folder: {}".
Result<void> create_named_folder(const std::string& path, std::string_view name);

}  // namespace tx::copyplan
