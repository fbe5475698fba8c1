// Where the system keeps things: its root and the user's standard folders
// (`get_system_root`, `get_system_folders`).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/call.h"

namespace tx::desktop {

// The user-dirs.dirs entry of a standard folder id ("desktop", "downloads", …).
std::optional<std::string> locate_standard_folder(std::string_view id);

void handle_get_system_root(core::Call& call);
void handle_get_system_folders(core::Call& call);

}  // namespace tx::desktop
