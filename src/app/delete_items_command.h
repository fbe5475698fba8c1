// `delete_items_v2` as the application serves it: the file engine's command
// with the reader of the application's health state, which its delete trace
// quotes and which lives at this level.
#pragma once

#include "core/call.h"
#include "core/runtime.h"

namespace tx::app {

core::Task<void> handle_delete_items_v2(core::Call call);

}  // namespace tx::app
