// Where the system keeps things: its root and the user's standard folders
// (`get_system_root`, `get_system_folders`).
#pragma once

#include "core/call.h"

namespace tx::desktop {

void handle_get_system_root(core::Call& call);
void handle_get_system_folders(core::Call& call);

}  // namespace tx::desktop
