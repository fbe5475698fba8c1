/*
 * Turns a viewer's requests into operations on its own window and forwards its reports and player
 * messages to the main window. `perform_viewer_window_action` checks the caller's label, handles
 * closing, title, dirty and cycle itself, and hands the rest to `window_operation_for`.
 * `relay_viewer_player_message` looks up the caller's registration and passes a message on only
 * after its shape, its controller id and, for queue operations, its file sources have been
 * checked. A refused value ends in a fixed text from viewer_texts.h before the shell is called.
 */
#include "viewers/viewer_window_actions.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "viewers/viewer_texts.h"

namespace tx::viewers {
namespace {

using shell::WindowOperation;
using Kind = WindowOperation::Kind;

constexpr std::size_t kMaxTitleBytes = 1024;
constexpr std::size_t kMaxPlayerMessageBytes = 65'536;
constexpr std::size_t kMaxControllerIdBytes = 256;
constexpr std::size_t kMaxTracks = 1000;

std::unexpected<Error> action_failure(std::string_view text) {
  return fail_text(ErrorKind::Other, std::string(text));
}

// Returns null for a missing member and also for a value that is no object, so callers need one
// test for both. The pointer looks into the given object and lives no longer than it does.
const json::Value* message_member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// An integer the window facility's type holds.
template <class Int>
std::optional<double> integer_in_range(const json::Value* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  // JSON text gives non-negative integers in unsigned form and negative ones in signed form, so
  // each branch tests the one bound such a number can cross. With uint32_t, 4294967296 fails here
  // and -1 fails below; with int32_t, -1 passes. A double holds every 32-bit value exactly.
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return std::nullopt;
    return static_cast<double>(n);
  }
  const auto n = value->get<std::int64_t>();
  if (n < static_cast<std::int64_t>(std::numeric_limits<Int>::min())) return std::nullopt;
  return static_cast<double>(n);
}

std::optional<double> any_number(const json::Value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// {"Physical": {a: int, b: int}} or {"Logical": {a: number, b: number}}.
template <class Int>
std::optional<shell::WindowExtent> read_extent(const json::Value& value, std::string_view a,
                                               std::string_view b) {
  // Exactly one unit is allowed, so begin() is the whole content. {"Physical": {"width": 800,
  // "height": 600}} yields {false, 800, 600}; the flag is true for "Logical". A width of 800.5 is
  // refused as physical but taken as logical.
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  const std::string& unit = value.begin().key();
  const json::Value& pair = value.begin().value();
  if (!pair.is_object()) return std::nullopt;
  if (unit == "Physical") {
    const auto first = integer_in_range<Int>(message_member(pair, a));
    const auto second = integer_in_range<Int>(message_member(pair, b));
    if (!first || !second) return std::nullopt;
    return shell::WindowExtent{false, *first, *second};
  }
  if (unit == "Logical") {
    const auto first = any_number(message_member(pair, a));
    const auto second = any_number(message_member(pair, b));
    if (!first || !second) return std::nullopt;
    return shell::WindowExtent{true, *first, *second};
  }
  return std::nullopt;
}

// Accepts an edge as the string "East" or as the one-member object {"East": null}; the spelling
// must match exactly, case included. name only views text inside value, so it must not outlive it.
std::optional<shell::ResizeEdge> read_edge(const json::Value& value) {
  static constexpr std::pair<std::string_view, shell::ResizeEdge> kEdges[] = {
      {"East", shell::ResizeEdge::East},           {"North", shell::ResizeEdge::North},
      {"NorthEast", shell::ResizeEdge::NorthEast}, {"NorthWest", shell::ResizeEdge::NorthWest},
      {"South", shell::ResizeEdge::South},         {"SouthEast", shell::ResizeEdge::SouthEast},
      {"SouthWest", shell::ResizeEdge::SouthWest}, {"West", shell::ResizeEdge::West},
  };
  std::string_view name;
  if (value.is_string()) {
    name = value.get_ref<const std::string&>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    name = value.begin().key();
  } else {
    return std::nullopt;
  }
  for (const auto& [text, edge] : kEdges) {
    if (text == name) return edge;
  }
  return std::nullopt;
}

struct ActionRow {
  std::string_view action;
  Kind kind;
};
// These rows ignore the value that came with the action. An action whose value needs checking has
// to be handled in `window_operation_for` itself.
constexpr ActionRow kPlainActions[] = {
    {"show", Kind::Show},         {"minimize", Kind::Minimize},
    {"maximize", Kind::Maximize}, {"unmaximize", Kind::Unmaximize},
    {"set_focus", Kind::Focus},   {"start_dragging", Kind::StartMove},
};

// Has three outcomes: an operation, an error for a known action with a bad value, and an empty
// optional for a name it does not know. The caller turns the last into kActionDenied, so an empty
// result must not be used for a bad value.
Result<std::optional<WindowOperation>> window_operation_for(std::string_view action,
                                                            const json::Value& value) {
  for (const auto& row : kPlainActions) {
    if (row.action == action) return WindowOperation{.kind = row.kind};
  }
  if (action == "set_fullscreen" || action == "set_always_on_top") {
    if (!value.is_boolean())
      return action_failure(action == "set_fullscreen" ? kInvalidFullscreen : kInvalidWindowState);
    return WindowOperation{.kind = action == "set_fullscreen" ? Kind::SetFullscreen : Kind::SetAlwaysOnTop,
                           .on = value.get<bool>()};
  }
  if (action == "set_size") {
    const auto extent = read_extent<std::uint32_t>(value, "width", "height");
    if (!extent) return action_failure(kInvalidSize);
    return WindowOperation{.kind = Kind::SetSize, .extent = *extent};
  }
  if (action == "set_position") {
    const auto extent = read_extent<std::int32_t>(value, "x", "y");
    if (!extent) return action_failure(kInvalidPosition);
    return WindowOperation{.kind = Kind::SetPosition, .extent = *extent};
  }
  if (action == "start_resize_dragging") {
    const auto edge = read_edge(value);
    if (!edge) return action_failure(kInvalidResizeDirection);
    return WindowOperation{.kind = Kind::StartResize, .edge = *edge};
  }
  return std::optional<WindowOperation>{};
}

bool is_non_negative_integer(const json::Value* value) {
  if (value == nullptr || !value->is_number_integer()) return false;
  return value->is_number_unsigned() || value->get<std::int64_t>() >= 0;
}

bool is_queue_operation(std::string_view type) {
  return type == "replace-queue" || type == "append-tracks" || type == "insert-tracks-next";
}

// These names are accepted without a look at the rest of the payload. An operation that brings in
// tracks belongs in `is_queue_operation`, so that its sources are checked against the
// registration.
bool is_plain_operation(std::string_view type) {
  static constexpr std::string_view kPlain[] = {
      "seek",       "advance",         "go-previous",   "set-muted",    "set-volume",
      "set-shuffle", "set-repeat-mode", "set-transport", "select-track", "remove-track"};
  return std::find(std::begin(kPlain), std::end(kPlain), type) != std::end(kPlain);
}

// Expects an array. An empty list passes, and one track without a usable source refuses the whole
// list. Edited copies are not accepted, hence the false. Local locators are resolved on disk, and
// this runs while the registrations' lock is held.
bool all_player_sources_allowed(const json::Value& tracks, const ViewerResource& resource) {
  return std::all_of(tracks.begin(), tracks.end(), [&](const json::Value& track) {
    const json::Value* source = message_member(track, "source");
    if (source == nullptr) return false;
    const json::Value* kind = message_member(*source, "kind");
    const json::Value* locator = message_member(*source, "locator");
    return kind != nullptr && kind->is_string() && *kind == "tx-file" && locator != nullptr &&
           locator->is_string() &&
           is_viewer_path_allowed(resource, locator->get_ref<const std::string&>(), false);
  });
}

Result<void> check_player_message(const ViewerResource& resource, std::string_view caller,
                                  const json::Value& message) {
  const auto written = compact_json_size(message);
  if (!written) return action_failure(kInvalidPlayerMessage);
  if (*written > kMaxPlayerMessageBytes) return action_failure(kPlayerMessageTooLarge);

  const json::Value* type = message_member(message, "type");
  const json::Value* controller = nullptr;
  bool ready = false;
  if (type != nullptr && type->is_string() && *type == "command") {
    controller = message_member(message, "command");
    if (controller == nullptr) return action_failure(kInvalidPlayerCommand);
  } else if (type != nullptr && type->is_string() && *type == "controller-ready") {
    // A "controller-ready" message carries controllerId at its top level, a "command" message
    // inside its "command" member; one id check then serves both.
    controller = &message;
    ready = true;
  } else {
    return action_failure(kPlayerMessageDenied);
  }

  const json::Value* id = message_member(*controller, "controllerId");
  if (id == nullptr || !id->is_string()) return action_failure(kInvalidPlayerController);
  const auto& text = id->get_ref<const std::string&>();
  // The colon matters as much as the prefix. For caller "viewer-1", the id "viewer-1:a" passes,
  // while "viewer-12:a" also starts with "viewer-1" but has "2" at index 8 and is refused;
  // otherwise one window could speak for another's controller. The length test keeps that index
  // inside the text.
  if (text.size() > kMaxControllerIdBytes || !text.starts_with(caller) ||
      text.size() <= caller.size() || text[caller.size()] != ':')
    return action_failure(kPlayerControllerMismatch);
  if (ready) return {};

  const json::Value* payload = message_member(*controller, "payload");
  if (payload == nullptr) return action_failure(kInvalidPlayerPayload);
  const json::Value* operation = message_member(*payload, "type");
  if (operation == nullptr || !operation->is_string()) return action_failure(kPlayerOperationDenied);
  const auto& name = operation->get_ref<const std::string&>();
  if (is_plain_operation(name)) return {};
  if (!is_queue_operation(name)) return action_failure(kPlayerOperationDenied);
  const json::Value* tracks = message_member(*payload, "tracks");
  if (tracks == nullptr || !tracks->is_array()) return action_failure(kInvalidPlayerTracks);
  // The count is tested first, so an overlong list costs no path checks.
  if (tracks->size() > kMaxTracks || !all_player_sources_allowed(*tracks, resource))
    return action_failure(kPlayerResourceDenied);
  return {};
}

}  // namespace

Result<json::Value> build_viewer_dirty_payload(std::string_view label, const json::Value& value) {
  if (!value.is_boolean()) return action_failure(kInvalidDirtyState);
  // Each inner pair starts with a string, so the JSON library builds an object and not an array.
  // The label comes from the caller's name, not from the value the viewer sent.
  return json::Value{{"dirty", value.get<bool>()}, {"label", std::string(label)}};
}

// Copies just the three checked members, so anything else in the value stays behind. The timestamp
// must be a whole number from 0 up; 1.5 and -1 are refused.
Result<json::Value> build_viewer_cycle_payload(std::string_view label, const json::Value& value) {
  const json::Value* reverse = message_member(value, "reverse");
  if (reverse == nullptr || !reverse->is_boolean()) return action_failure(kInvalidCycleDirection);
  const json::Value* modifier = message_member(value, "modifier");
  if (modifier == nullptr || !modifier->is_string() ||
      (*modifier != "" && *modifier != "Ctrl" && *modifier != "Meta" && *modifier != "Alt"))
    return action_failure(kInvalidCycleModifier);
  const json::Value* timestamp = message_member(value, "timestamp");
  if (!is_non_negative_integer(timestamp)) return action_failure(kInvalidCycleTimestamp);
  return json::Value{{"label", std::string(label)},
                     {"modifier", *modifier},
                     {"reverse", *reverse},
                     {"timestamp", *timestamp}};
}

Result<void> perform_viewer_window_action(shell::Shell& shell, std::string_view caller,
                                          std::string_view action, const json::Value& value) {
  // The operations below act on the window named by caller, so this test keeps the main window
  // from being closed or moved this way.
  if (caller.size() < kViewerLabelPrefix.size() || !caller.starts_with(kViewerLabelPrefix))
    return action_failure(kActionDenied);
  if (action == "close") return shell.request_close(caller);
  if (action == "set_title") {
    if (!value.is_string() || value.get_ref<const std::string&>().size() > kMaxTitleBytes)
      return action_failure(kInvalidTitle);
    return shell.set_window_title(caller, value.get_ref<const std::string&>());
  }
  if (action == "report_dirty") {
    const json::Value payload = TX_TRY(build_viewer_dirty_payload(caller, value));
    shell.emit_json(kDirtyEvent, json::to_text(payload), kMainWindowLabel);
    return {};
  }
  if (action == "cycle_viewers") {
    // Built before the main window is presented, so a bad value cannot shift the focus. If
    // presenting fails, the event is not sent.
    const json::Value payload = TX_TRY(build_viewer_cycle_payload(caller, value));
    // Presenting restores a minimised main window and gives it the focus.
    if (shell.window_state(kMainWindowLabel)) TX_TRY(shell.present_window(kMainWindowLabel));
    shell.emit_json(kCycleEvent, json::to_text(payload), kMainWindowLabel);
    return {};
  }
  const std::optional<WindowOperation> operation = TX_TRY(window_operation_for(action, value));
  if (!operation) return action_failure(kActionDenied);
  return shell.operate_window(caller, *operation);
}

// Check and emit both run under the registrations' lock, so the grant cannot be taken back between
// them. std::mutex is not recursive: nothing called in here may enter with_resources again on the
// same thread.
Result<void> relay_viewer_player_message(ViewerSecurity& security, shell::Shell& shell,
                                         std::string_view caller, const json::Value& message) {
  return security.with_resources([&](ViewerResources& resources) -> Result<void> {
    const auto found = resources.find(std::string(caller));
    if (found == resources.end()) return action_failure(kNotRegistered);
    TX_TRY(check_player_message(found->second, caller, message));
    shell.emit_json(kPlayerControllerEvent, json::to_text(message), kMainWindowLabel);
    return {};
  });
}

}  // namespace tx::viewers
