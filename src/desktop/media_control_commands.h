// `update_player_windows_media_controls`: the interface reports its player's
// state; the main thread applies it to the hooks of the main window and,
// when it exists, of the player window.
#pragma once

#include "core/call.h"
#include "core/runtime.h"

namespace tx::desktop {

// state (object or array form) -> null; main window only.
core::Task<void> handle_update_player_windows_media_controls(core::Call call);

}  // namespace tx::desktop
