// The file engine's delete commands as the application serves them: with
// the reader of the application's health state, which their delete trace
// quotes and which lives at this level.
#pragma once

#include "core/call.h"
#include "core/runtime.h"

namespace tx::app {

core::Task<void> handle_delete_items_v2(core::Call call);
// The local delete of a provider operation.
core::Task<void> handle_delete_provider_local_sources(core::Call call);

}  // namespace tx::app
