// The recursive views of a folder: the branch view, the size tree and the
// stoppable folder size.
#pragma once

#include "core/call.h"
#include "core/runtime.h"

namespace tx::fs {

// `read_branch_view` { path } -> [DirectoryEntry]
core::Task<void> handle_read_branch_view(core::Call call);

// `scan_folder_tree` { path, depth } -> FolderTreeNode
core::Task<void> handle_scan_folder_tree(core::Call call);

// `calculate_folder_size` { path } -> bytes, or "Calculation aborted"
core::Task<void> handle_calculate_folder_size(core::Call call);

// `abort_calculation` {} -> null: stops every running folder-size calculation.
void handle_abort_calculation(core::Call& call);

// `reset_abort` {} -> null
void handle_reset_abort(core::Call& call);

}  // namespace tx::fs
