// The commands with which the interface adjusts the native windows: the
// monitor list, the translucent backdrop and minimise-to-tray.
#pragma once

#include <string_view>

#include "core/call.h"
#include "core/runtime.h"
#include "shell/shell.h"

namespace tx::app::window_services {

// The tint of the translucent backdrop, also used at start-up.
inline constexpr shell::Rgba kAcrylicTint{24, 26, 30, 145};

// 1 to 256 bytes of UTF-8 with no control character (below U+0020 or from
// U+007F to U+009F).
bool is_valid_tray_label(std::string_view label);

// Applies or clears the backdrop of "main" and then "player" (a window that
// does not exist is skipped); stops at the first failure, leaving a window
// already handled changed. Denied for any calling window but "main".
Result<void> apply_window_effects(shell::Shell& shell, std::string_view calling_window,
                                  bool enabled, bool player_content_only);

void handle_get_monitor_work_areas(core::Call& call);
void handle_set_window_transparency(core::Call& call);
core::Task<void> handle_set_minimize_to_tray(core::Call call);

}  // namespace tx::app::window_services
