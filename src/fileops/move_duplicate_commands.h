// The move and duplicate commands of the file operation frame.
#pragma once

#include "core/call.h"
#include "core/runtime.h"
#include "fileops/file_command_frame.h"

namespace tx::fileops {

// `move_items_v2` { sources, destination, opId?, skipExisting?, metadataReceipt? }
// -> FileOperationOutcome. The application hands in the receipt step; both
// are the handler's named locals (core/runtime.h on GCC 12).
core::Task<void> serve_move_items_v2(core::Call& call, MetadataReceiptStep& receipt_step);

// `duplicate_item_v2` { source, newName, opId?, metadataReceipt? } -> FileOperationOutcome;
// a new name that cannot be one name fails "Invalid new name: {newName}"
// before anything is registered.
core::Task<void> serve_duplicate_item_v2(core::Call& call, MetadataReceiptStep& receipt_step);

}  // namespace tx::fileops
