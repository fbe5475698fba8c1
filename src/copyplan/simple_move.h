// The simple move command: each source renamed into the destination folder
// (replacing a file of the same name), or, where a rename cannot do it
// (another file system, a folder of the same name to merge into), copied and
// then removed. A folder is never moved into its own subtree, and a copy
// fallback never follows a folder link round a loop.
#pragma once

#include <span>
#include <string>

#include "base/error.h"
#include "records/file_operation_records.h"

namespace tx::core {
class App;
}

namespace tx::copyplan {

// "Moved {} item(s)", or the text of the first failure (no
// "operation-complete" is sent then); what was moved before it stays moved.
Result<records::OperationResult> move_items_simply(core::App& app, std::span<const std::string> sources,
                                                   const std::string& destination);

// Copies a folder tree as it is (links followed, files with their mode and
// times, replacing files of the same name): every failure, an unreadable
// entry included, is its plain system text.
Result<void> copy_folder_tree_plain(const std::string& source, const std::string& target);

}  // namespace tx::copyplan
