// Setting up one item's run of the item operation engine: the operation's
// check before it starts and the items it is given.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "fileops/shell_progress_sink.h"

namespace tx::core {
class App;
}

namespace tx::fileops {

inline constexpr std::string_view kRecycleDeleteNeedsWindow =
    "Recycle Bin delete requires the Tarvex window";

// A delete to the Trash belongs to the application's window "main" (the
// headless host's counts): without it the delete fails with
// "Recycle Bin delete requires the Tarvex window". A delete without the
// Trash and every other operation need nothing. Names are compared exactly.
Result<void> configure_file_operation(std::string_view operation, bool without_recycle_bin,
                                      core::App& app);

// The item at a path, which must exist (its own entry: a final link is the
// link); the system's error otherwise.
Result<ShellItem> create_shell_item_from_path(const std::string& path);

// For a delete: the parent folder must be reachable as a folder first, then
// the item is its entry of the last component (a trailing "/" does not lead
// through a link). A path without both parts is taken whole.
Result<ShellItem> create_shell_item_for_delete(const std::string& path);

// A folder an item goes into: it must exist as a folder (a link to one
// counts).
Result<ShellItem> create_shell_item_for_folder(const std::string& path);

}  // namespace tx::fileops
