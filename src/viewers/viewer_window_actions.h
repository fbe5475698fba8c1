// A viewer window acting beyond its page: operating its own native window,
// reporting unsaved changes and asking to cycle viewers (events to "main"),
// and relaying a media controller's messages to the player in "main", whose
// queue commands may only name files the viewer may read.
#pragma once

#include <string_view>

#include "base/error.h"
#include "json/json.h"
#include "shell/shell.h"
#include "viewers/viewer_security.h"

namespace tx::viewers {

// `viewer_window_action`: any window whose label begins "viewer-", registered or not.
Result<void> perform_viewer_window_action(shell::Shell& shell, std::string_view caller,
                                          std::string_view action, const json::Value& value);

// The "tx:viewer-dirty" payload {"dirty", "label"}.
Result<json::Value> build_viewer_dirty_payload(std::string_view label, const json::Value& value);
// The "tx:viewer-cycle" payload {"label", "modifier", "reverse", "timestamp"}.
Result<json::Value> build_viewer_cycle_payload(std::string_view label, const json::Value& value);

// `viewer_player_message`: checked and relayed unchanged while the
// registrations' lock is held, so an unregistration lands before or after
// the whole message.
Result<void> relay_viewer_player_message(ViewerSecurity& security, shell::Shell& shell,
                                         std::string_view caller, const json::Value& message);

}  // namespace tx::viewers
