// The simple file commands and the delete inspection. The five simple
// commands run their whole body within the dispatch call, unregistered, and
// reply when it ended or at its first failure.
#pragma once

#include "core/call.h"
#include "core/runtime.h"

namespace tx::copyplan {

// `copy_items` {sources, destination} -> OperationResult
void handle_copy_items(core::Call& call);
// `move_items` {sources, destination} -> OperationResult
void handle_move_items(core::Call& call);
// `delete_items` {sources} -> OperationResult
void handle_delete_items(core::Call& call);
// `rename_item` {oldPath, newPath} -> null
void handle_rename_item(core::Call& call);
// `create_folder` {path, name} -> null
void handle_create_folder(core::Call& call);

// `inspect_delete_items` {sources} -> DeleteInspection, counted on the
// blocking pool; no operation, no admission, no events.
core::Task<void> handle_inspect_delete_items(core::Call call);

}  // namespace tx::copyplan
