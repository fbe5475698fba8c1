// The interface's hold on running operations: registering an id before the
// command that does the work starts, cancelling, pausing and resuming it,
// and answering its question.
#pragma once

#include "core/call.h"

namespace tx::operations {

// `register_operation` { opId } -> null, or the registration's refusal text.
void handle_register_operation(core::Call& call);

// `cancel_operation` { opId } -> bool: whether the id had a record. The first
// cancel of a running operation writes "operation_cancel_requested".
void handle_cancel_operation(core::Call& call);

// `pause_operation` / `resume_operation` { opId } -> bool.
void handle_pause_operation(core::Call& call);
void handle_resume_operation(core::Call& call);

// `respond_operation_prompt` { opId, choice } -> null; "Unknown prompt
// choice: {choice}" or "Operation prompt not found: {opId}".
void handle_respond_operation_prompt(core::Call& call);

}  // namespace tx::operations
