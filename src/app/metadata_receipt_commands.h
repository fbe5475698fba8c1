// The second-generation copy, move and duplicate commands with the metadata
// receipt filled in: the file engine lies below the metadata journal, so the
// application hands it the journal's receipt step.
#pragma once

#include "core/call.h"
#include "core/runtime.h"

namespace tx::app {

core::Task<void> handle_copy_items_v2(core::Call call);
core::Task<void> handle_copy_item_as_v2(core::Call call);
core::Task<void> handle_move_items_v2(core::Call call);
core::Task<void> handle_duplicate_item_v2(core::Call call);

}  // namespace tx::app
