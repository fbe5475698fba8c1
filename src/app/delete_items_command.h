// The file engine's delete commands as the application serves them: with
// the reader of the application's health state, which their delete trace
// quotes and which lives at this level.
#pragma once

#include "core/call.h"
#include "core/runtime.h"
#include "fileops/delete_preparation_sink.h"

namespace tx::app {

// The reader of the application's health state, or an empty one when the
// application keeps none.
fileops::HealthSnapshotReader application_health_reader(const core::Call& call);

core::Task<void> handle_delete_items_v2(core::Call call);
// The local delete of a provider operation.
core::Task<void> handle_delete_provider_local_sources(core::Call call);

}  // namespace tx::app
