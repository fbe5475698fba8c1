// `delete_items_v2` {sources, permanent?, opId?}: the selection deleted to
// the Trash or for good in the registered file command frame.
#pragma once

#include "core/call.h"
#include "core/runtime.h"
#include "fileops/delete_preparation_sink.h"

namespace tx::fileops {

// The health state lives above this layer: the application's handler hands
// in its reader (an empty one when the application keeps none). Both are
// the handler's named locals (core/runtime.h on GCC 12).
core::Task<void> serve_delete_items_v2(core::Call& call, HealthSnapshotReader& health);

}  // namespace tx::fileops
