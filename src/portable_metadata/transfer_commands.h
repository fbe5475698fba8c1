// The metadata transfer commands: remapping an item's metadata to its new
// path, previewing a transfer, and recovering a journaled operation. Each
// reads its arguments, runs one body on the blocking pool and replies.
#pragma once

#include "core/call.h"
#include "core/runtime.h"

namespace tx::portable_metadata {

// { rootPath, oldItemPath, newItemPath, keepSource, destinationRootPath?,
//   transferLabels?, transferTags?, labelConflictPolicy?, approvedConflicts? } -> count
core::Task<void> handle_remap_item_metadata(core::Call call);
// { rootPath, itemPaths, destinationRootPath?, mappings? } -> TransferPreview
core::Task<void> handle_inspect_metadata_transfer(core::Call call);
// { operationId, index, destinationRootPath, destinationItemPath?, selectedPaths?,
//   reviewed, transferLabels, transferTags } -> count
core::Task<void> handle_recover_metadata_operation(core::Call call);

}  // namespace tx::portable_metadata
