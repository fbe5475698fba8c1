// The copy commands of the file operation frame.
#pragma once

#include "core/call.h"
#include "core/runtime.h"

namespace tx::copyplan {

// `copy_items_v2` { sources, destination, opId?, skipExisting?, conflictPolicy?,
// preflightToken?, metadataReceipt? } -> FileOperationOutcome
core::Task<void> handle_copy_items_v2(core::Call call);

// `copy_item_as_v2` { source, destination, newName, opId?, conflictPolicy?,
// preflightToken?, metadataReceipt? } -> FileOperationOutcome
core::Task<void> handle_copy_item_as_v2(core::Call call);

}  // namespace tx::copyplan
