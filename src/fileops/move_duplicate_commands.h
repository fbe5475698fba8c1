// The move and duplicate commands of the file operation frame.
#pragma once

#include "core/call.h"
#include "core/runtime.h"

namespace tx::fileops {

// `move_items_v2` { sources, destination, opId?, skipExisting?, metadataReceipt? }
// -> FileOperationOutcome
core::Task<void> handle_move_items_v2(core::Call call);

// `duplicate_item_v2` { source, newName, opId?, metadataReceipt? } -> FileOperationOutcome;
// a new name that cannot be one name fails "Invalid new name: {newName}"
// before anything is registered.
core::Task<void> handle_duplicate_item_v2(core::Call call);

}  // namespace tx::fileops
