// The copy commands of the file operation frame.
#pragma once

#include "core/call.h"
#include "core/runtime.h"
#include "fileops/file_command_frame.h"

namespace tx::copyplan {

// `copy_items_v2` { sources, destination, opId?, skipExisting?, conflictPolicy?,
// preflightToken?, metadataReceipt? } -> FileOperationOutcome. The
// application hands in the metadata receipt step; both are the handler's
// named locals (core/runtime.h on GCC 12).
core::Task<void> serve_copy_items_v2(core::Call& call, fileops::MetadataReceiptStep& receipt_step);

// `copy_item_as_v2` { source, destination, newName, opId?, conflictPolicy?,
// preflightToken?, metadataReceipt? } -> FileOperationOutcome
core::Task<void> serve_copy_item_as_v2(core::Call& call, fileops::MetadataReceiptStep& receipt_step);

}  // namespace tx::copyplan
