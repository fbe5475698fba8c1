#include "desktop/media_control_commands.h"

#include <fmt/format.h>

#include <memory>

#include "desktop/media_control_reply.h"
#include "desktop/media_controls.h"

namespace tx::desktop {
namespace {

constexpr std::string_view kMediaMainWindow = "main";
constexpr std::string_view kMediaPlayerWindow = "player";

// Main thread: the main window first; the player window only after it.
Result<void> apply_to_windows(core::App& app, const WindowsMediaControlState& state) {
  TX_TRY(apply_media_control_hook(app, kMediaMainWindow, MediaControlRole::Main, state));
  if (!app.shell().has_window(kMediaPlayerWindow)) return {};
  return apply_media_control_hook(app, kMediaPlayerWindow, MediaControlRole::Player, state);
}

// Hands the update to the main thread and gives back the end its reply
// arrives at.
std::shared_ptr<MediaControlReplyReceiver> schedule_update(core::App& app,
                                                           WindowsMediaControlState state) {
  auto channel = make_media_control_reply_channel();
  // Shared so the queued work can be copied; should the main loop drop it
  // unrun, the sender goes with it and the wait ends at once.
  auto sender = std::make_shared<MediaControlReplySender>(std::move(channel.first));
  const Result<void> posted =
      app.shell().run_on_main_thread([&app, state = std::move(state), sender] {
        sender->send(apply_to_windows(app, state));
      });
  if (!posted) {
    throw CommandError(
        fmt::format("Failed to schedule Windows media controls: {}", posted.error().text()));
  }
  return std::make_shared<MediaControlReplyReceiver>(std::move(channel.second));
}

}  // namespace

core::Task<void> handle_update_player_windows_media_controls(core::Call call) {
  WindowsMediaControlState state = call.arg<WindowsMediaControlState>("state");
  if (call.window() != kMediaMainWindow)
    throw CommandError("Windows media controls are owned only by the main application window.");
  if (Result<void> valid = validate_media_control_state(state); !valid)
    throw CommandError(valid.error().text());
  core::App& app = call.app();
  if (!app.shell().has_window(kMediaMainWindow)) throw CommandError("The main window is unavailable.");

  auto receiver = schedule_update(app, std::move(state));
  // The wait holds a blocking-pool thread, never a runtime worker. A named
  // local: GCC 12 mishandles lambda temporaries inside co_await expressions.
  auto wait = [receiver = std::move(receiver)] {
    return wait_for_media_control_reply(std::move(*receiver));
  };
  Result<void> applied;
  try {
    applied = co_await app.runtime().blocking(std::move(wait));
  } catch (const std::exception& failure) {
    throw CommandError(failure.what());
  }
  if (!applied) throw CommandError(applied.error().text());
  call.reply_null();
}

}  // namespace tx::desktop
