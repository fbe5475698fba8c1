// `execute_sync_session` as the application serves it: the synchronisation
// gets the copy engine, the Trash delete and the free-space question, which
// live in subsystems it may not include.
#pragma once

#include "core/call.h"
#include "core/runtime.h"

namespace tx::app {

core::Task<void> handle_execute_sync_session(core::Call call);

}  // namespace tx::app
