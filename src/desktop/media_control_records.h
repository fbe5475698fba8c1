// The player's media-control state as the interface reports it, and the
// command event the desktop's media controls send back to the main window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/json.h"

namespace tx::desktop {

// One report of the player as a whole: apply_media_control_hook stores it per window and replaces
// it entirely, so no field survives from an earlier report.
struct WindowsMediaControlState {
  bool enabled = false;
  bool playing = false;
  bool canPrevious = false;
  bool canNext = false;
  // May be absent together with trackId while the controls are disabled; once enabled is true,
  // validate_media_control_state demands both, and emit_media_command sends nothing without them.
  std::optional<std::string> sessionEpoch;
  std::optional<std::string> trackId;
  std::uint64_t sessionRevision = 0;
  std::string previousTooltip;
  std::string playTooltip;
  std::string pauseTooltip;
  std::string nextTooltip;

  // Compares every field, tooltips included. apply_media_control_hook uses it to drop repeats, so
  // a report that differs only in sessionRevision, say 7 after 6, still counts as new.
  friend bool operator==(const WindowsMediaControlState&, const WindowsMediaControlState&) = default;
};

// Payload of "tx-windows-media-command".
struct WindowsMediaCommand {
  std::string command;
  // Plain strings, unlike the state's optionals: emit_media_command checks that both are present
  // before it copies them here.
  std::string sessionEpoch;
  std::string trackId;
  std::uint64_t sessionRevision = 0;
};

}  // namespace tx::desktop

template <>
struct tx::json::RecordTraits<tx::desktop::WindowsMediaControlState> {
  using R = tx::desktop::WindowsMediaControlState;
  static constexpr std::string_view name = "WindowsMediaControlState";
  static constexpr bool strict = false;
  // Each row pairs a quoted name with a member pointer, so renaming a member leaves the quoted
  // name as it was.
  static constexpr auto fields = std::tuple{
      required("enabled", &R::enabled),
      required("playing", &R::playing),
      required("canPrevious", &R::canPrevious),
      required("canNext", &R::canNext),
      optional("sessionEpoch", &R::sessionEpoch),
      optional("trackId", &R::trackId),
      required("sessionRevision", &R::sessionRevision),
      required("previousTooltip", &R::previousTooltip),
      required("playTooltip", &R::playTooltip),
      required("pauseTooltip", &R::pauseTooltip),
      required("nextTooltip", &R::nextTooltip),
  };
};

template <>
struct tx::json::RecordTraits<tx::desktop::WindowsMediaCommand> {
  using R = tx::desktop::WindowsMediaCommand;
  static constexpr std::string_view name = "WindowsMediaCommand";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("command", &R::command),
      required("sessionEpoch", &R::sessionEpoch),
      required("trackId", &R::trackId),
      required("sessionRevision", &R::sessionRevision),
  };
};
