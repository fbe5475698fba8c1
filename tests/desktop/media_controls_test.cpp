// The media controls: the command's checks and its main-thread work, the
// hooks' rules for passing commands, the bounded reply wait, and the player
// on a private session bus driven by `gdbus call`.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "app/window_services/window_test_support.h"
#include "desktop/media_control_commands.h"
#include "desktop/media_control_reply.h"
#include "desktop/media_controls.h"
#include "desktop/mpris_player.h"
#include "test_support/environment_override.h"
#include "test_support/private_bus.h"
#include "test_support/result_text.h"
#include "test_support/subprocess.h"
#include "test_support/temp_dir.h"

namespace tx::desktop {
namespace {

using namespace std::chrono_literals;

// An Async entry leaves the first handler slot null and fills the second.
const core::CommandEntry kUpdate{"update_player_windows_media_controls", core::CommandKind::Async,
                                 nullptr, &handle_update_player_windows_media_controls};

// A complete state that passes each check, so a case can spoil one field and know what caused the
// refusal. canPrevious and canNext differ on purpose: one transport command is allowed and its
// counterpart is not.
json::Value player_state(bool enabled = true, bool playing = false) {
  return {{"enabled", enabled},        {"playing", playing},          {"canPrevious", true},
          {"canNext", false},          {"sessionEpoch", "epoch-1"},   {"trackId", "track-7"},
          {"sessionRevision", 42},     {"previousTooltip", "Previous"}, {"playTooltip", "Play"},
          {"pauseTooltip", "Pause"},   {"nextTooltip", "Next"}};
}

// Each round adds one character of four UTF-8 bytes that takes two UTF-16 units. emoji(64) is
// therefore 256 bytes but 128 units, just within the tooltip limit, and emoji(65) is 130 units and
// beyond it.
std::string emoji(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "\xF0\x9F\x8E\xB5";
  return text;
}

// Keeps only media command events, in the order recorded, each as its target window, a space and
// the raw payload. An event without a target shows as "*", so a broadcast cannot pass for one sent
// to "main".
std::vector<std::string> media_events(shell::HeadlessShell& shell) {
  std::vector<std::string> events;
  for (const auto& event : shell.recorded_events()) {
    if (event.event == kMediaCommandEvent)
      events.push_back(event.target.value_or("*") + " " + event.payload_json);
  }
  return events;
}

// Runs the whole command for each case and also checks that a refused state leaves no hooks
// behind.
TEST(MediaControlCommand, ChecksTheCallerAndTheStateBeforeAnythingIsApplied) {
  const std::string owned = "err Windows media controls are owned only by the main application window.";
  const std::string tooltips = "err Windows media control tooltips must contain 1 to 128 UTF-16 units.";
  const std::string bounded = "err Enabled Windows media controls require bounded player context.";
  // Works on its own copy of the state. A discarded value, which ordinary JSON data never holds,
  // asks for the key to be erased; nullptr stores a JSON null instead, so absent and null fields
  // can be tested apart.
  auto with = [](json::Value state, const std::string& key, json::Value value) {
    if (value.is_discarded()) {
      state.erase(key);
    } else {
      state[key] = std::move(value);
    }
    return state;
  };
  const json::Value absent(json::Value::value_t::discarded);
  json::Value array_form = json::Value::array();
  // The array form has no keys, so the values must come in exactly this order, that of the state's
  // fields.
  for (const char* key : {"enabled", "playing", "canPrevious", "canNext", "sessionEpoch", "trackId",
                          "sessionRevision", "previousTooltip", "playTooltip", "pauseTooltip",
                          "nextTooltip"})
    array_form.push_back(player_state()[key]);
  // The limits are tested on both sides: a track of 160 bytes passes and 161 fails, a tooltip of
  // 128 units passes and 129 fails. Disabling the controls lifts the need for an epoch and a track
  // but not the tooltip rules, so an empty tooltip is still refused. The tooltip with NUL is built
  // with an explicit length of 3, because a plain literal would end at the NUL and leave a valid
  // "a".
  const struct {
    std::string name;
    json::Value state;
    std::string window;
    std::string reply;
  } cases[] = {
      {"from the player window", player_state(), "player", owned},
      {"from a viewer", player_state(), "viewer-1", owned},
      {"disabled without context", with(with(player_state(false), "sessionEpoch", absent), "trackId", nullptr), "main", "ok null"},
      {"enabled without epoch", with(player_state(), "sessionEpoch", absent), "main", bounded},
      {"enabled with null track", with(player_state(), "trackId", nullptr), "main", bounded},
      {"empty track", with(player_state(), "trackId", ""), "main", bounded},
      {"track of 160 bytes", with(player_state(), "trackId", std::string(160, 't')), "main", "ok null"},
      {"track of 161 bytes", with(player_state(), "trackId", std::string(161, 't')), "main", bounded},
      {"epoch of 129 bytes", with(player_state(), "sessionEpoch", std::string(129, 'e')), "main", bounded},
      {"tooltip of 128 units", with(player_state(), "playTooltip", std::string(128, 'p')), "main", "ok null"},
      {"tooltip of 129 units", with(player_state(), "playTooltip", std::string(129, 'p')), "main", tooltips},
      {"64 characters beyond the BMP", with(player_state(), "nextTooltip", emoji(64)), "main", "ok null"},
      {"65 characters beyond the BMP", with(player_state(), "nextTooltip", emoji(65)), "main", tooltips},
      {"empty tooltip while disabled", with(player_state(false), "pauseTooltip", ""), "main", tooltips},
      {"tooltip with NUL", with(player_state(), "previousTooltip", std::string("a\0b", 3)), "main", tooltips},
      {"array form", array_form, "main", "ok null"},
      {"missing revision", with(player_state(), "sessionRevision", absent), "main",
       "err invalid args `state` for command `update_player_windows_media_controls`: "
       "missing field `sessionRevision`"},
      {"short array", json::Value::array({true, false, true}), "main",
       "err invalid args `state` for command `update_player_windows_media_controls`: "
       "invalid length 3, expected struct WindowsMediaControlState with 11 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so hooks applied by an earlier case cannot be mistaken for this
    // one's.
    test::AppFixture fixture;
    fixture.shell().open_window("player");
    // The command does part of its work on the main thread and waits for it, so a loop has to be
    // running before the command is called.
    test::RunningMainLoop loop(fixture.shell());
    EXPECT_EQ(test::run_command(fixture, kUpdate, {{"state", c.state}}, c.window), c.reply);
    // The hooks' state may not exist at all after a refusal, hence the null check. Success means
    // exactly two hooks, one for the main window and one for the player window opened above.
    const auto* hooks = fixture.app().states().find<MediaControlHooks>();
    EXPECT_EQ(hooks != nullptr && hooks->hooks.size() == 2, c.reply == "ok null");
  }
}

TEST(MediaControlCommand, HooksTheMainWindowAloneWithoutAPlayerWindow) {
  test::AppFixture fixture;
  test::RunningMainLoop loop(fixture.shell());
  EXPECT_EQ(test::run_command(fixture, kUpdate, {{"state", player_state()}}), "ok null");
  // Without a player window the command still succeeds and hooks the one window there is.
  const auto& hooks = fixture.app().states().find<MediaControlHooks>()->hooks;
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks.begin()->first, "main");

  // The main window is required, unlike the player window: once it is closed, the same valid state
  // is refused.
  fixture.shell().close_window("main");
  EXPECT_EQ(test::run_command(fixture, kUpdate, {{"state", player_state()}}),
            "err The main window is unavailable.");
}

TEST(MediaControlHooks, PassOnlyTheCommandsTheStateAllows) {
  test::AppFixture fixture;
  fixture.shell().open_window("player");
  // The tooltips are left out, and the hook accepts the state all the same: their limits are not
  // checked at this level.
  const auto state_of = [](bool enabled, bool playing, bool epoch = true) {
    WindowsMediaControlState state{.enabled = enabled, .playing = playing, .canPrevious = true,
                                   .canNext = false, .sessionRevision = 9};
    if (epoch) state.sessionEpoch = "e";
    state.trackId = "t";
    return state;
  };
  // A command passes only if the controls are enabled, the epoch is present and the command makes
  // sense now: pause needs playback, play needs a pause, previous and next need their own flags.
  // Toggle asks for nothing beyond the first two.
  const struct {
    std::string name;
    WindowsMediaControlState state;
    MediaCommand command;
    bool handled;
  } cases[] = {
      {"toggle while enabled", state_of(true, false), MediaCommand::TogglePlay, true},
      {"toggle while disabled", state_of(false, false), MediaCommand::TogglePlay, false},
      {"pause while playing", state_of(true, true), MediaCommand::Pause, true},
      {"pause while paused", state_of(true, false), MediaCommand::Pause, false},
      {"play while paused", state_of(true, false), MediaCommand::Play, true},
      {"play while playing", state_of(true, true), MediaCommand::Play, false},
      {"previous with one", state_of(true, false), MediaCommand::Previous, true},
      {"next without one", state_of(true, false), MediaCommand::Next, false},
      {"toggle without epoch", state_of(true, false, false), MediaCommand::TogglePlay, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Applying again with the same role replaces the stored state, so each case is judged by its
    // own.
    ASSERT_EQ(test::result_text(apply_media_control_hook(fixture.app(), "player",
                                                         MediaControlRole::Player, c.state)),
              "ok");
    EXPECT_EQ(emit_media_command(fixture.app(), "player", c.command), c.handled);
  }
  // Four of the nine cases are handled and four events exist, so a refused command sends nothing.
  // The hook sits on "player", yet the events go to "main". The payloads are compared as text,
  // which fixes the order of their keys too.
  EXPECT_EQ(media_events(fixture.shell()),
            (std::vector<std::string>{
                R"(main {"command":"toggle-play","sessionEpoch":"e","trackId":"t","sessionRevision":9})",
                R"(main {"command":"pause","sessionEpoch":"e","trackId":"t","sessionRevision":9})",
                R"(main {"command":"play","sessionEpoch":"e","trackId":"t","sessionRevision":9})",
                R"(main {"command":"previous","sessionEpoch":"e","trackId":"t","sessionRevision":9})",
            }));

  // The other role's hook is refused and keeps its state.
  ASSERT_EQ(test::result_text(apply_media_control_hook(fixture.app(), "player",
                                                       MediaControlRole::Player, state_of(true, false))),
            "ok");
  // The refused state is a disabled one. Had it been stored, Previous would no longer pass on the
  // next line; it does, and brings the count from 4 to 5.
  EXPECT_EQ(test::result_text(apply_media_control_hook(fixture.app(), "player",
                                                       MediaControlRole::Main, state_of(false, false))),
            "Windows media control hook role mismatch.");
  EXPECT_TRUE(emit_media_command(fixture.app(), "player", MediaCommand::Previous));
  EXPECT_EQ(media_events(fixture.shell()).size(), 5u);
  // A window without a hook handles nothing; a destroyed window loses its hook.
  EXPECT_FALSE(emit_media_command(fixture.app(), "viewer-1", MediaCommand::TogglePlay));
  // The player window is still open here, so it is the released hook and not a closed window that
  // makes the next command fall through.
  release_media_control_hook(fixture.app(), "player");
  EXPECT_FALSE(emit_media_command(fixture.app(), "player", MediaCommand::Previous));

  // Media keys map by name, and a key with no matching command gives nullopt rather than a nearby
  // one such as pause.
  EXPECT_EQ(media_command_for_key("XF86AudioPlay"), MediaCommand::TogglePlay);
  EXPECT_EQ(media_command_for_key("XF86AudioStop"), std::nullopt);
}

// Covers the three ways a wait can end: a reply that was sent, a sender destroyed without
// replying, and a sender that stays silent past the limit.
TEST(MediaControlReplyWait, AnswersTheReplyOrTimesOutAtOnceWhenTheSenderIsGone) {
  const std::string timed_out = "Windows media control update timed out.";
  {
    auto [sender, receiver] = make_media_control_reply_channel();
    // The reply is sent before the wait begins, so it has to be kept in the channel, and its error
    // text must come through unchanged.
    sender.send(fail_text(ErrorKind::Io, "taskbar gone"));
    EXPECT_EQ(test::result_text(wait_for_media_control_reply(std::move(receiver), 10ms)),
              "taskbar gone");
  }
  {
    // The pair is kept whole so that its sender can be moved into an inner scope and destroyed
    // there while the receiver lives on.
    auto channel = make_media_control_reply_channel();
    { auto dropped = std::move(channel.first); }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(test::result_text(wait_for_media_control_reply(std::move(channel.second), 10s)),
              timed_out);
    // The wait was allowed 10 seconds, so ending within 5 shows that losing the sender ended it.
    // The text is the same as for a real timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  {
    // Here the sender stays alive, so only the 20 ms limit can end the wait.
    auto [sender, receiver] = make_media_control_reply_channel();
    EXPECT_EQ(test::result_text(wait_for_media_control_reply(std::move(receiver), 20ms)), timed_out);
    sender.send({});  // late: dropped without effect
  }
}

TEST(MediaControlReplyWait, AMainThreadBusyBeyondFiveSecondsTimesTheCommandOut) {
  test::AppFixture fixture;
  test::RunningMainLoop loop(fixture.shell());
  // This has to be queued before the command, so that the command's own main-thread work stands
  // behind a sleep of 6 seconds and cannot answer within its limit of 5.
  ASSERT_TRUE(fixture.shell().run_on_main_thread([] { std::this_thread::sleep_for(6s); }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(test::run_command(fixture, kUpdate, {{"state", player_state()}}),
            "err Windows media control update timed out.");
  // The 100 ms below five seconds leave room for timing error while still ruling out an early
  // failure.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4900ms);
}

// `gdbus call` against the published player; "" when it failed.
std::string gdbus(const std::string& address, std::vector<std::string> args) {
  // The list starts with the subcommand because run_process takes the program's path separately.
  // The caller's arguments go last, after the destination and object path they apply to.
  std::vector<std::string> argv = {"call", "--address", address, "--dest",
                                   std::string(kMprisBusName), "--object-path",
                                   std::string(kMprisObjectPath)};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = test::run_process("/usr/bin/gdbus", argv, "");
  // A successful call without a result prints "()", so the empty string cannot be confused with
  // one.
  return result.exit_code == 0 ? result.out : "";
}

TEST(MprisPlayer, SendsTransportCallsToTheMainWindowAndShowsTheState) {
  test::TempDir dir;
  test::PrivateBus bus(dir.path());
  ASSERT_FALSE(bus.address().empty());
  // The session address has to be replaced before the first update, which publishes the player;
  // otherwise the player would appear on the user's own bus.
  test::EnvironmentOverride session("DBUS_SESSION_BUS_ADDRESS", bus.address());
  test::AppFixture fixture;
  test::RunningMainLoop loop(fixture.shell());
  ASSERT_EQ(test::run_command(fixture, kUpdate, {{"state", player_state(true, false)}}), "ok null");

  // The reply is GVariant text, a tuple holding one variant: the status Paused prints as
  // (<'Paused'>,) with a line break after it.
  auto get = [&](const std::string& name) {
    return gdbus(bus.address(), {"--method", "org.freedesktop.DBus.Properties.Get",
                                 "org.mpris.MediaPlayer2.Player", name});
  };
  EXPECT_EQ(get("PlaybackStatus"), "(<'Paused'>,)\n");
  EXPECT_EQ(get("CanGoPrevious"), "(<true>,)\n");
  EXPECT_EQ(get("CanGoNext"), "(<false>,)\n");
  // CanPause is true although playback is paused, so it does not tell whether a Pause would do
  // something at this moment.
  EXPECT_EQ(get("CanPause"), "(<true>,)\n");

  // Each call gets an empty answer, even those that lead to no command, so a caller on the bus
  // sees no error. Six calls leave three events; Stop is accepted as well but sends none.
  for (const char* method : {"Next", "Previous", "PlayPause", "Play", "Pause", "Stop"}) {
    EXPECT_EQ(gdbus(bus.address(), {"--method", std::string("org.mpris.MediaPlayer2.Player.") + method}),
              "()\n")
        << method;
  }
  // Next has no track to go to and Pause nothing to pause: they fall through.
  EXPECT_EQ(media_events(fixture.shell()),
            (std::vector<std::string>{
                R"(main {"command":"previous","sessionEpoch":"epoch-1","trackId":"track-7","sessionRevision":42})",
                R"(main {"command":"toggle-play","sessionEpoch":"epoch-1","trackId":"track-7","sessionRevision":42})",
                R"(main {"command":"play","sessionEpoch":"epoch-1","trackId":"track-7","sessionRevision":42})",
            }));

  // The state still carries canPrevious as true, yet CanGoPrevious must turn false: being disabled
  // overrides the separate flags. The status becomes Stopped rather than Paused.
  ASSERT_EQ(test::run_command(fixture, kUpdate, {{"state", player_state(false)}}), "ok null");
  EXPECT_EQ(get("PlaybackStatus"), "(<'Stopped'>,)\n");
  EXPECT_EQ(get("CanPlay"), "(<false>,)\n");
  EXPECT_EQ(get("CanGoPrevious"), "(<false>,)\n");
}

TEST(MprisPlayer, TakesAnInstanceNameWhenTheNameIsHeldAndNoneWithoutABus) {
  test::TempDir dir;
  test::PrivateBus bus(dir.path());
  // Takes the player's usual name on the bus first, so that publish finds it in use. The check
  // that the name is really owned keeps the test from passing through the ordinary path.
  test::BusStandIn other(bus.address(), std::string(kMprisBusName), "/other",
                         "<node><interface name='x.y'/></node>", [](auto...) {});
  ASSERT_TRUE(other.owns_name());
  {
    // The override lives only in this scope, so the second half of the test starts without it.
    test::EnvironmentOverride session("DBUS_SESSION_BUS_ADDRESS", bus.address());
    auto player = MprisPlayer::publish({}, {});
    ASSERT_TRUE(player) << player.error().text();
    // The fallback adds the process id to the usual name: process 1234 would end in .instance1234,
    // which keeps two running instances apart.
    EXPECT_EQ((*player)->bus_name(), std::string(kMprisBusName) + ".instance" + std::to_string(::getpid()));
  }
  test::EnvironmentOverride no_session("DBUS_SESSION_BUS_ADDRESS", "");
  test::AppFixture fixture;
  test::RunningMainLoop loop(fixture.shell());
  EXPECT_EQ(test::run_command(fixture, kUpdate, {{"state", player_state()}}), "ok null");
  // The command answered ok and its hooks' state exists, but without a player: the bus player is
  // optional, and failing to publish it does not fail the update.
  EXPECT_EQ(fixture.app().states().find<MediaControlHooks>()->player, nullptr);
}

}  // namespace
}  // namespace tx::desktop
