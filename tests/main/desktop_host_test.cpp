// The desktop integration through the headless host, as a page drives it:
// shortcuts, the media-control command and the player on the session bus,
// and SIGTERM ending the session.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "main/host_session.h"
#include "test_support/environment_override.h"
#include "test_support/private_bus.h"
#include "test_support/temp_dir.h"

namespace tx::test {
namespace {

namespace stdfs = std::filesystem;

// A complete state that the host accepts. There is a next track but no previous one, and the
// session epoch, track id and revision are the values that must come back with each command sent
// to the page.
json::Value media_state() {
  return {{"enabled", true},         {"playing", true},          {"canPrevious", false},
          {"canNext", true},         {"sessionEpoch", "s1"},     {"trackId", "t1"},
          {"sessionRevision", 3},    {"previousTooltip", "Previous"}, {"playTooltip", "Play"},
          {"pauseTooltip", "Pause"}, {"nextTooltip", "Next"}};
}

TEST(DesktopHost, MakesAndFollowsShortcutsAndRefusesMediaControlsOutsideTheMainWindow) {
  TempDir dir;
  const std::string link = (dir.path() / "docs").string();
  // The replies are looked up by call id. The last argument of each call names the window it comes
  // from, which decides the outcome of call 3.
  const auto replies = run_host_calls({
      host_call(1, "create_shortcut", {{"target", dir.path().string()}, {"shortcutPath", link}}, "main"),
      host_call(2, "resolve_shortcut", {{"shortcutPath", link}}, "main"),
      host_call(3, "update_player_windows_media_controls", {{"state", media_state()}}, "player"),
      host_call(4, "update_player_windows_media_controls", {{"state", {{"enabled", true}}}}, "main"),
  });
  EXPECT_EQ(replies.at(1).dump(), R"({"id":1,"ok":null})");
  EXPECT_EQ(replies.at(2)["ok"], json::Value({{"target", dir.path().string()}, {"is_dir", true}}));
  // The player window's grants leave the command out before its own check.
  EXPECT_EQ(replies.at(3)["err"],
            "Command update_player_windows_media_controls not allowed by ACL");
  // This call comes from the permitted window but holds only enabled, so it gets as far as the
  // reading of its arguments and fails on a missing field.
  EXPECT_EQ(replies.at(4)["err"],
            "invalid args `state` for command `update_player_windows_media_controls`: "
            "missing field `playing`");
}

TEST(DesktopHost, ThePlayerOnTheSessionBusSendsCommandsAndSigtermEndsTheSession) {
  TempDir bus_dir;
  PrivateBus bus(bus_dir.path());
  ASSERT_FALSE(bus.address().empty());
  // The override must come before the host, which inherits the address when it starts. Otherwise
  // it would look for the machine's own session bus.
  EnvironmentOverride session("DBUS_SESSION_BUS_ADDRESS", bus.address());
  HostSession host;
  host.send(1, "update_player_windows_media_controls", {{"state", media_state()}});
  // The state must be accepted before the calls below, since they act on the player it describes.
  ASSERT_EQ(host.reply(1).dump(), R"({"id":1,"ok":null})");

  // Gives gdbus's exit code, which is 0 when the method call was answered. It says nothing about
  // whether a command reached the page.
  const auto call = [&](const char* method) {
    return run_process("/usr/bin/gdbus",
                       {"call", "--address", bus.address(), "--dest",
                        "org.mpris.MediaPlayer2.tarvex", "--object-path", "/org/mpris/MediaPlayer2",
                        "--method", std::string("org.mpris.MediaPlayer2.Player.") + method},
                       "")
        .exit_code;
  };
  EXPECT_EQ(call("Previous"), 0);  // no previous track: falls through
  EXPECT_EQ(call("Pause"), 0);
  // Pause was called second, yet its event is the one expected, with epoch s1, track t1 and
  // revision 3 taken from media_state.
  EXPECT_EQ(host.event("tx-windows-media-command"),
            R"({"command":"pause","sessionEpoch":"s1","trackId":"t1","sessionRevision":3})");

  host.host().send_signal(SIGTERM);
  // The page is asked to save its session before the host ends, and the exit code is still 0.
  EXPECT_EQ(host.event("app-session-flush-requested"), "null");
  const auto exit = host.host().finish();
  EXPECT_EQ(exit.code, 0);
  // Checked after the host has finished, when no further output can follow. The text stops after
  // the command's name, so it would match a previous command whatever came after it.
  EXPECT_EQ(host.seen("{\"event\":\"tx-windows-media-command\",\"target\":\"main\",\"payload\":{\"command\":\"previous\""),
            std::nullopt);
}

}  // namespace
}  // namespace tx::test
