// The preflight commands of a local copy.
#pragma once

#include "core/call.h"
#include "core/runtime.h"

namespace tx::copyplan {

// `preflight_local_copy_v2` { sources, destination, copyAsName?, opId } -> CopyPreflight
// The id stays registered, held by the preflight, when a plan is stored.
core::Task<void> handle_preflight_local_copy_v2(core::Call call);

// `cancel_local_copy_preflight_v2` { opId, token? } -> null
void handle_cancel_local_copy_preflight_v2(core::Call& call);

// `invalidate_local_copy_preflight_v2` { token } -> null
void handle_invalidate_local_copy_preflight_v2(core::Call& call);

}  // namespace tx::copyplan
