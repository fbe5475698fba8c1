// The commands through which the interface wraps its own transfers on
// provider locations in registered operations. The local delete that such
// an operation may run is served with the delete engine
// (fileops/provider_delete_command.h).
#pragma once

#include "core/call.h"
#include "core/runtime.h"

namespace tx::operations {

// `begin_provider_operation` {opId, operation, filesTotal} -> null.
void handle_begin_provider_operation(core::Call& call);
// `checkpoint_provider_operation` {opId, operation, currentItem,
// filesProcessed, filesTotal} -> null; waits while paused, "Operation
// cancelled" once cancelled.
core::Task<void> handle_checkpoint_provider_operation(core::Call call);
// Its answer when the operation is not paused (nearly every call between
// items): false leaves the call to the task above.
bool checkpoint_provider_operation_at_once(core::Call& call);
// `finish_provider_operation` {opId, operation, success, filesProcessed,
// filesFailed, partialSuccess, error?, userCancelled} -> null.
void handle_finish_provider_operation(core::Call& call);

}  // namespace tx::operations
