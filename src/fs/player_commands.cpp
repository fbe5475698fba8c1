#include "fs/player_commands.h"

#include "fs/player_library.h"

// Paths are read as plain text: a NUL is not a local path, which the player's
// own rules answer with their texts. The blocking work captures the handler's
// locals by reference: the handler's frame outlives the awaited call.
namespace tx::fs {
namespace {

// The library and queue are driven from the main window; every other window
// is refused after its arguments were read and before any file is touched.
void require_player_main_window(const core::Call& call, std::string_view refusal) {
  if (call.window() != "main") throw CommandError(std::string(refusal));
}

constexpr std::string_view kBrowserWindowText = "Player browser access is restricted to the main window";

}  // namespace

core::Task<void> handle_read_player_audio_browser_page(core::Call call) {
  const auto root = call.arg<std::string>("root");
  const auto directory = call.arg<std::string>("directory");
  const auto offset = call.arg<std::uint64_t>("offset");
  const auto limit = call.arg<std::uint64_t>("limit");
  require_player_main_window(call, kBrowserWindowText);
  auto page = co_await call.app().runtime().blocking(
      [&] { return read_audio_browser_page(root, directory, offset, limit); });
  if (!page) throw CommandError(page.error().text());
  call.reply(*page);
}

core::Task<void> handle_validate_player_audio_browser_target(core::Call call) {
  const auto root = call.arg<std::string>("root");
  const auto target = call.arg<std::string>("target");
  const auto expected_kind = call.arg<std::string>("expectedKind");
  require_player_main_window(call, kBrowserWindowText);
  const bool valid = co_await call.app().runtime().blocking(
      [&] { return validate_audio_browser_target(root, target, expected_kind); });
  call.reply(valid);
}

core::Task<void> handle_load_player_playlist(core::Call call) {
  const auto path = call.arg<std::string>("path");
  const auto blocked_roots = call.arg<std::vector<std::string>>("blockedRoots");
  require_player_main_window(call, "Player playlist access is restricted to the main window");
  auto playlist = co_await call.app().runtime().blocking([&] { return read_player_playlist(path, blocked_roots); });
  if (!playlist) throw CommandError(playlist.error().text());
  call.reply(*playlist);
}

core::Task<void> handle_create_player_playlist(core::Call call) {
  const auto target = call.arg<std::string>("target");
  const auto entries = call.arg<std::vector<std::string>>("entries");
  const auto blocked_roots = call.arg<std::vector<std::string>>("blockedRoots");
  require_player_main_window(call, "Player playlist creation is restricted to the main window");
  auto written = co_await call.app().runtime().blocking(
      [&] { return write_player_playlist(target, entries, blocked_roots); });
  if (!written) throw CommandError(written.error().text());
  call.reply(CreatedPlaylist{std::move(*written)});
}

}  // namespace tx::fs
