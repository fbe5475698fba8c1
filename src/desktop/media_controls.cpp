/*
 * Keeps one hook per window label with the last reported player state, and turns media commands
 * into events for the main window. A report comes in through apply_media_control_hook, which
 * stores it and, for the main role, publishes or updates the session bus player. Commands from the
 * bus take the same way as those given for a window: emit_media_command looks up the hook, tests
 * the command against its stored state and emits. Releasing a main-role hook also drops the
 * player.
 */
#include "desktop/media_controls.h"

#include <cstdio>

#include "core/app.h"
#include "desktop/mpris_player.h"
#include "desktop/shell_item_action.h"

namespace tx::desktop {
namespace {

constexpr std::string_view kHookMainWindow = "main";
constexpr std::size_t kMaxTooltipUnits = 128;
constexpr std::size_t kMaxSessionEpochBytes = 128;
constexpr std::size_t kMaxTrackIdBytes = 160;

// The limit counts UTF-16 units, not bytes: a character beyond U+FFFF takes two, so 64 of them
// reach the limit of 128 and 65 exceed it.
bool is_bounded_tooltip(std::string_view tooltip) {
  return !tooltip.empty() && tooltip.find('\0') == std::string_view::npos &&
         utf16_length(tooltip) <= kMaxTooltipUnits;
}

bool is_bounded(const std::optional<std::string>& text, std::size_t max_bytes) {
  return text && !text->empty() && text->size() <= max_bytes;
}

// The player's own rules: a command that does not fit the state is left to
// the window's default handling.
bool state_lets_pass(const WindowsMediaControlState& state, MediaCommand command) {
  if (!state.enabled) return false;
  switch (command) {
    case MediaCommand::Pause: return state.playing;
    case MediaCommand::Play: return !state.playing;
    case MediaCommand::Previous: return state.canPrevious;
    case MediaCommand::Next: return state.canNext;
    // Needs no look at playing, since a toggle fits both a playing and a paused player.
    case MediaCommand::TogglePlay: return true;
  }
  return false;
}

MediaControlHooks& hooks_of(core::App& app) {
  // Makes sure the state is there before the lookup below is dereferenced; emit and release use
  // find alone, so they never create it.
  app.states().try_manage<MediaControlHooks>();
  return *app.states().find<MediaControlHooks>();
}

// The main window's first hook publishes the player; without a session bus
// the hooks work on (media keys in the windows) and nothing is reported.
void publish_player(core::App& app, MediaControlHooks& hooks,
                    const WindowsMediaControlState& state) {
  // The handler keeps this bare pointer for as long as the player lives, so the app must outlive
  // the player.
  core::App* owner = &app;
  auto player = MprisPlayer::publish(state, [owner](MediaCommand command) {
    emit_media_command(*owner, kHookMainWindow, command);
  });
  if (player) {
    // Only the plain lack of a bus stays silent. The text is compared as well as the kind because
    // player_bus_failure reports Unsupported too, and those failures are to be logged.
    hooks.player = std::move(*player);
  } else if (player.error().kind() != ErrorKind::Unsupported ||
             player.error().text() != "no session bus") {
    std::fprintf(stderr, "[TX] Media player controls unavailable: %s\n",
                 player.error().text().c_str());
  }
}

}  // namespace

// Defined here, where MprisPlayer is a complete type; the header only declares it, which is not
// enough for unique_ptr to delete it.
MediaControlHooks::MediaControlHooks() = default;
MediaControlHooks::~MediaControlHooks() = default;

std::string_view media_command_text(MediaCommand command) {
  switch (command) {
    case MediaCommand::Play: return "play";
    case MediaCommand::Pause: return "pause";
    case MediaCommand::TogglePlay: return "toggle-play";
    case MediaCommand::Previous: return "previous";
    case MediaCommand::Next: return "next";
  }
  return "";
}

Result<void> validate_media_control_state(const WindowsMediaControlState& state) {
  for (const std::string* tooltip :
       {&state.previousTooltip, &state.playTooltip, &state.pauseTooltip, &state.nextTooltip}) {
    if (!is_bounded_tooltip(*tooltip)) {
      return fail_text(ErrorKind::Invalid,
                       "Windows media control tooltips must contain 1 to 128 UTF-16 units.");
    }
  }
  // Runs after the tooltip test, so a state that fails both reports the tooltips. A disabled state
  // may leave out the epoch and the track id.
  if (state.enabled && (!is_bounded(state.sessionEpoch, kMaxSessionEpochBytes) ||
                        !is_bounded(state.trackId, kMaxTrackIdBytes))) {
    return fail_text(ErrorKind::Invalid,
                     "Enabled Windows media controls require bounded player context.");
  }
  return {};
}

Result<void> apply_media_control_hook(core::App& app, std::string_view label,
                                      MediaControlRole role,
                                      const WindowsMediaControlState& state) {
  MediaControlHooks& hooks = hooks_of(app);
  const auto found = hooks.hooks.find(label);
  if (found == hooks.hooks.end()) {
    hooks.hooks.emplace(std::string(label), MediaControlHooks::Hook{role, state});
    // Publishing is tried only when a hook is first stored. If it fails, the call still succeeds
    // and later reports to that hook do not try again; that takes a release and a new hook.
    if (role == MediaControlRole::Main && !hooks.player) publish_player(app, hooks, state);
    return {};
  }
  MediaControlHooks::Hook& hook = found->second;
  if (hook.role != role)
    return fail_text(ErrorKind::Invalid, "Windows media control hook role mismatch.");
  // The same state twice reaches nothing outside.
  if (hook.state == state) return {};
  hook.state = state;
  if (role == MediaControlRole::Main && hooks.player) hooks.player->update(state);
  return {};
}

bool emit_media_command(core::App& app, std::string_view label, MediaCommand command) {
  MediaControlHooks* hooks = app.states().find<MediaControlHooks>();
  if (hooks == nullptr) return false;
  const auto found = hooks->hooks.find(label);
  if (found == hooks->hooks.end()) return false;
  const WindowsMediaControlState& state = found->second.state;
  // The two optionals are tested here because they are dereferenced below, whatever validation the
  // state went through before.
  if (!state_lets_pass(state, command) || !state.sessionEpoch || !state.trackId) return false;
  if (!app.shell().has_window(kHookMainWindow)) return false;
  app.shell().emit(kMediaCommandEvent,
                   WindowsMediaCommand{std::string(media_command_text(command)),
                                       *state.sessionEpoch, *state.trackId, state.sessionRevision},
                   kHookMainWindow);
  return true;
}

void release_media_control_hook(core::App& app, std::string_view label) {
  MediaControlHooks* hooks = app.states().find<MediaControlHooks>();
  if (hooks == nullptr) return;
  const auto found = hooks->hooks.find(label);
  if (found == hooks->hooks.end()) return;
  if (found->second.role == MediaControlRole::Main) hooks->player.reset();
  hooks->hooks.erase(found);
}

std::optional<MediaCommand> media_command_for_key(std::string_view key_name) {
  if (key_name == "XF86AudioNext") return MediaCommand::Next;
  if (key_name == "XF86AudioPrev") return MediaCommand::Previous;
  // The play key toggles, so one key both starts and pauses; the pause key maps to Pause, which
  // passes only while playing.
  if (key_name == "XF86AudioPlay") return MediaCommand::TogglePlay;
  if (key_name == "XF86AudioPause") return MediaCommand::Pause;
  return std::nullopt;
}

}  // namespace tx::desktop
