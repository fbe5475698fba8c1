// What the detached player window may ask of the main window: a fixed
// vocabulary of small intents, checked here and forwarded unchanged, except
// "show-main", which is carried out natively.
#pragma once

#include <optional>
#include <string_view>

#include "core/call.h"
#include "json/value.h"
#include "shell/shell.h"

namespace tx::app::window_services {

inline constexpr std::size_t kMaxPlayerIntentBytes = 32768;

// The field checks of the intents that carry library context; each takes the
// object that holds the fields.
bool validate_player_intent_common(const json::Value& intent);    // "library-visible"
bool validate_player_entry_intent(const json::Value& command);    // "library-command"
bool validate_player_session_intent(const json::Value& command);  // "library-browser-command"
bool validate_player_queue_intent(const json::Value& command);    // "library-management-command"
// The `command` of a "player-command" intent.
bool is_known_player_intent(const json::Value& command);

// The intent's type when it is in the vocabulary with every required field
// in bounds; nothing otherwise.
std::optional<std::string_view> allowed_player_intent_type(const json::Value& intent);
bool is_allowed_player_intent(const json::Value& intent);

// The command's body: the window check, the size bound, the vocabulary, then
// the restore ("show-main") or the forward to the main window.
Result<void> send_player_window_intent(core::App& app, std::string_view calling_window,
                                       const json::Value& intent);

void handle_player_send_window_intent(core::Call& call);

}  // namespace tx::app::window_services
