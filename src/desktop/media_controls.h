// The media controls of the desktop drive the interface's audio player: the
// media keys in a hooked window and the session bus's player interface both
// end in one event, "tx-windows-media-command", to the main window. Each
// hooked window keeps the last player state the interface reported; that
// state decides which commands pass and what the bus shows.
//
// Everything here runs on the main thread, which is why the hooks have no
// lock: the command hands its work there, and the bus and the windows
// deliver their calls there.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/media_control_records.h"

namespace tx::core {
class App;
}

namespace tx::desktop {

class MprisPlayer;

inline constexpr std::string_view kMediaCommandEvent = "tx-windows-media-command";

enum class MediaControlRole { Main, Player };
enum class MediaCommand { Play, Pause, TogglePlay, Previous, Next };

std::string_view media_command_text(MediaCommand command);

// Tooltips of 1 to 128 UTF-16 units without NUL (tested even when
// disabled); enabled controls need a session epoch of 1 to 128 bytes and a
// track id of 1 to 160 bytes.
Result<void> validate_media_control_state(const WindowsMediaControlState& state);

// Managed state: the hook of every window that has one, and the player
// published on the session bus with the main window's hook.
class MediaControlHooks {
 public:
  MediaControlHooks();
  ~MediaControlHooks();
  MediaControlHooks(const MediaControlHooks&) = delete;
  MediaControlHooks& operator=(const MediaControlHooks&) = delete;

  struct Hook {
    MediaControlRole role;
    WindowsMediaControlState state;
  };
  std::map<std::string, Hook, std::less<>> hooks;
  // Null without a session bus; the hooks still keep their state.
  std::unique_ptr<MprisPlayer> player;
};

// Installs the window's hook with the state, or updates it in place. A hook
// of the other role fails with "Windows media control hook role mismatch."
// and changes nothing. The main window's first hook publishes the player on
// the session bus.
Result<void> apply_media_control_hook(core::App& app, std::string_view label,
                                      MediaControlRole role, const WindowsMediaControlState& state);

// A media command arriving at the window's hook: sent to the main window
// when the stored state lets it pass. Answers whether it was handled; an
// unhandled one goes on to the window's default handling.
bool emit_media_command(core::App& app, std::string_view label, MediaCommand command);

// The window is gone; so is its hook, and with the main window's the player.
void release_media_control_hook(core::App& app, std::string_view label);

// The command a media key names ("XF86AudioNext" and its kin), if any.
std::optional<MediaCommand> media_command_for_key(std::string_view key_name);

}  // namespace tx::desktop
