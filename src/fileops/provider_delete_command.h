// `delete_provider_local_sources` {opId, sources, permanent}: local items
// deleted on behalf of an active provider operation (a move from local disk
// to a provider location), through the delete engine and under the
// operation's own id, so its pause, cancel, prompts and progress are the
// operation's. The provider operation stays active: only its finish ends it.
#pragma once

#include "core/call.h"
#include "core/runtime.h"
#include "fileops/delete_preparation_sink.h"

namespace tx::fileops {

// Refusals, in order: "Provider operation is no longer active" (not begun or
// already finished), the ".." refusal of the file commands, "Provider
// operation is no longer active" (no longer registered); then the engine's
// outcome or error text. `health` as for delete_items_v2.
core::Task<void> serve_delete_provider_local_sources(core::Call& call, HealthSnapshotReader& health);

}  // namespace tx::fileops
