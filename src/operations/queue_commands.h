// The operation queue's fourteen commands, for the main window only ("Queue
// is only available to the main window" before anything else). The three
// enqueue commands and the claim prepare or check on the blocking pool and
// then change the queue in one registry step; the other ten are plain
// registry steps answered at once.
#pragma once

#include "core/call.h"
#include "core/runtime.h"

namespace tx::operations {

// `queue_local_operation` {id, request} -> null. An id of 8 to 128 letters,
// digits or "-" and a copy, move or delete, else "Invalid queued operation
// identifier"; then the preparation's text, or the enqueue's refusal.
core::Task<void> handle_queue_local_operation(core::Call call);
// `queue_provider_operation` {id, request, ownerToken} -> null; as above.
core::Task<void> handle_queue_provider_operation(core::Call call);
// `queue_composite_operation` {id, request, ownerToken, guardedOutputs} ->
// null; a pack or unpack, else "Invalid composite operation".
core::Task<void> handle_queue_composite_operation(core::Call call);
// `queue_claim_operation` {id?} -> null or {id, request, error}: the head of
// the queue or the chosen entry, checked again; a changed object records
// the failure and abandons the entry.
core::Task<void> handle_queue_claim_operation(core::Call call);

// `queue_move_operation` {id, before} -> bool.
void handle_queue_move_operation(core::Call& call);
// `queue_remove_operation` {id} -> bool.
void handle_queue_remove_operation(core::Call& call);
// `queue_prepare_child` {parent, child} -> null.
void handle_queue_prepare_child(core::Call& call);
// `queue_release_child` {child} -> null.
void handle_queue_release_child(core::Call& call);
// `queue_record_failure` {id, message} -> null.
void handle_queue_record_failure(core::Call& call);
// `queue_dismiss_failure` {id} -> null.
void handle_queue_dismiss_failure(core::Call& call);
// `queue_finish_operation` {id} -> bool.
void handle_queue_finish_operation(core::Call& call);
// `queue_abandon_operation` {id} -> bool.
void handle_queue_abandon_operation(core::Call& call);
// `queue_resolve_interrupted` {id} -> bool.
void handle_queue_resolve_interrupted(core::Call& call);
// `queue_session_snapshot` {} -> {pending, running, failures}.
void handle_queue_session_snapshot(core::Call& call);

}  // namespace tx::operations
