/*
 * Checks the commands for monitor work areas, window transparency and the tray, each run through
 * run_command against a headless shell. The tests set up monitors, windows or a failure in the
 * shell, then compare the reply text and the actions or state left behind. The transparency and
 * tray commands obey the main window alone. Enabling the tray also needs a running main loop and
 * an installed minimize observer, so those tests differ in which of these they provide.
 */
#include "app/window_services/window_commands.h"

#include <glib.h>
#include <gtest/gtest.h>

#include "app/window_services/window_test_support.h"
#include "desktop/tray_state.h"
#include "test_support/result_text.h"
#include "test_support/temp_dir.h"

namespace tx::app::window_services {
using core::CommandEntry;
using core::CommandKind;
using core::AppOptions;

namespace {

using test::AppFixture;
using test::RunningMainLoop;
using test::TempDir;

constexpr CommandEntry kMonitors{"get_monitor_work_areas", CommandKind::Sync,
                                 &handle_get_monitor_work_areas, nullptr};
constexpr CommandEntry kTransparency{"set_window_transparency", CommandKind::Sync,
                                     &handle_set_window_transparency, nullptr};
// An Async entry leaves the sync handler null and fills the last field instead, the reverse of the
// two above.
constexpr CommandEntry kTray{"set_minimize_to_tray", CommandKind::Async, nullptr,
                             &handle_set_minimize_to_tray};

// Keeps the app's configuration in a temporary directory. Tests declare the directory before the
// fixture, so it is destroyed after the app that uses it.
AppOptions options_in(const TempDir& dir) {
  AppOptions options;
  options.config_dir.override_dir = dir.path();
  return options;
}

TEST(MonitorWorkAreas, ListsMonitorsInOrderWithNegativeOriginsAndSmallerWorkAreas) {
  AppFixture fixture;
  // The plain fields hold the work area and the monitor_ fields the whole screen: 1400 of 1440
  // rows are usable here.
  shell::MonitorInfo primary{.id = "DP-1", .x = 0, .y = 0, .width = 2560, .height = 1400,
                             .monitor_x = 0, .monitor_y = 0, .monitor_width = 2560,
                             .monitor_height = 1440, .primary = true};
  // A screen to the left of the primary one has a negative origin, which must come through with
  // its sign.
  shell::MonitorInfo left{.id = "HDMI-1", .x = -1920, .y = -120, .width = 1920, .height = 1080,
                          .monitor_x = -1920, .monitor_y = -120, .monitor_width = 1920,
                          .monitor_height = 1080, .primary = false};
  fixture.shell().set_monitors(std::vector{primary, left});
  // The whole text is compared, so key names and key order count too. The monitors keep the
  // shell's order and are not sorted by position: HDMI-1 at -1920 stays second.
  EXPECT_EQ(test::run_command(fixture, kMonitors, json::Value::object()),
            R"(ok [{"id":"DP-1","x":0,"y":0,"width":2560,"height":1400,"monitorX":0,)"
            R"("monitorY":0,"monitorWidth":2560,"monitorHeight":1440,"primary":true},)"
            R"({"id":"HDMI-1","x":-1920,"y":-120,"width":1920,"height":1080,"monitorX":-1920,)"
            R"("monitorY":-120,"monitorWidth":1920,"monitorHeight":1080,"primary":false}])");

  // The shell's own text is replaced by a fixed message in the reply.
  fixture.shell().set_monitors(fail_text(ErrorKind::Unsupported, "no display"));
  EXPECT_EQ(test::run_command(fixture, kMonitors, json::Value::object()),
            "err Windows monitor enumeration failed.");
}

// actions lists the expected shell calls in order, and it is empty for a refused command because
// nothing may be touched.
struct TransparencyCase {
  std::string name;
  std::string window;
  json::Value args;
  bool player_open;
  std::string reply;
  std::vector<std::string> actions;
};

TEST(WindowTransparency, AppliesOrClearsTheBackdropOfMainThenPlayer) {
  const std::string refused =
      "err Window transparency is controlled only by the main application window.";
  // The main window follows enabled alone. The player gets a backdrop when enabled is true and
  // playerContentOnly is not, so true with true gives main on and player off. A null or missing
  // playerContentOnly counts as false.
  const TransparencyCase cases[] = {
      {"both on", "main", {{"enabled", true}}, true, "ok null",
       {"backdrop main on", "backdrop player on"}},
      {"null means false", "main", {{"enabled", true}, {"playerContentOnly", nullptr}}, true,
       "ok null", {"backdrop main on", "backdrop player on"}},
      {"player content only", "main", {{"enabled", true}, {"playerContentOnly", true}}, true,
       "ok null", {"backdrop main on", "backdrop player off"}},
      {"both off", "main", {{"enabled", false}, {"playerContentOnly", true}}, true, "ok null",
       {"backdrop main off", "backdrop player off"}},
      {"no player window", "main", {{"enabled", true}}, false, "ok null", {"backdrop main on"}},
      {"viewer refused", "viewer-1", {{"enabled", true}}, true, refused, {}},
      {"player refused", "player", {{"enabled", false}}, true, refused, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case starts with no recorded actions, so one case cannot leak into
    // the next.
    AppFixture fixture;
    // Without a player window the command skips that step and still succeeds.
    if (c.player_open) fixture.shell().open_window("player");
    EXPECT_EQ(test::run_command(fixture, kTransparency, c.args, c.window), c.reply);
    EXPECT_EQ(fixture.shell().recorded_actions(), c.actions);
  }
}

TEST(WindowTransparency, UsesTheFixedTintAndKeepsMainChangedWhenThePlayerFails) {
  AppFixture fixture;
  fixture.shell().open_window("player");
  // With no window given, run_command acts as the main window; any other would be refused here.
  ASSERT_EQ(test::run_command(fixture, kTransparency, {{"enabled", true}}), "ok null");
  const auto tint = fixture.shell().backdrop("main");
  ASSERT_TRUE(tint);
  EXPECT_EQ(std::tuple(tint->red, tint->green, tint->blue, tint->alpha),
            std::tuple(24, 26, 30, 145));

  // The first failure ends the command; here it hits the main window, so
  // the player is not touched.
  fixture.shell().fail_next("backdrop", "compositor gone");
  EXPECT_EQ(test::run_command(fixture, kTransparency, {{"enabled", false}}),
            "err compositor gone");
  // Both backdrops are left from the first command: clearing the main one failed, and the player's
  // was not reached.
  EXPECT_TRUE(fixture.shell().backdrop("main"));
  EXPECT_TRUE(fixture.shell().backdrop("player"));
}

TEST(TrayLabelRule, CountsBytesAndRefusesControlCharacters) {
  const std::string cyrillic_128 = [] {
    std::string text;
    for (int i = 0; i < 128; ++i) text += "\xD0\x96";  // U+0416, two bytes
    return text;
  }();
  // The limit of 256 counts bytes, not characters. Control characters have to be judged by code
  // point: U+0085 and U+009F are refused while U+00A0 passes, though all three start with byte C2.
  // The two katakana letters contain bytes 82 and 83, which a test on single bytes would take for
  // controls. A stray FF is not valid UTF-8 and is refused.
  const struct {
    std::string label;
    bool valid;
  } cases[] = {
      {"Open Tarvex", true},
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      {"", false},
      {"tab\there", false},
      {"line\nfeed", false},
      {"del\x7F", false},
      {"next\xC2\x85line", false},  // U+0085
      {"\xC2\x9F", false},          // U+009F
      {"\xC2\xA0nbsp", true},       // U+00A0 is printable
      {cyrillic_128, true},         // 256 bytes
      {cyrillic_128 + "a", false},  // 257 bytes, 129 characters
      {"\xE3\x82\xBF\xE3\x83\xBC", true},
      {"bad\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_tray_label(c.label), c.valid) << c.label;
}

TEST(SetMinimizeToTray, ChecksTheWindowAndLabelsBeforeAnythingChanges) {
  TempDir dir;
  AppFixture fixture(options_in(dir));
  auto& tray = fixture.app().states().manage<desktop::TrayState>();
  // These arguments are valid, so the refusal that follows can come just from the window label.
  const json::Value good = {{"enabled", true}, {"openLabel", "Open"}, {"exitLabel", "Exit"}};
  EXPECT_EQ(test::run_command(fixture, kTray, good, "player"),
            "err Only the main window can configure the tray");
  auto bad = good;
  // The open label stays good, which shows that the exit label is checked as well.
  bad["exitLabel"] = "";
  EXPECT_EQ(test::run_command(fixture, kTray, bad), "err Invalid tray menu labels");
  bad["exitLabel"] = std::string(257, 'x');
  EXPECT_EQ(test::run_command(fixture, kTray, bad), "err Invalid tray menu labels");
  // No main loop runs in this test, so the refusals are answered before the step that needs one,
  // and the default label and disabled state are still in place.
  EXPECT_EQ(tray.labels().open, "Open Tarvex");
  EXPECT_FALSE(tray.enabled());
}

TEST(SetMinimizeToTray, AppliesTheConfigurationOnTheMainThread) {
  TempDir dir;
  AppFixture fixture(options_in(dir));
  auto& tray = fixture.app().states().manage<desktop::TrayState>();
  // Declared after the fixture, so it is destroyed before the shell it refers to.
  RunningMainLoop loop(fixture.shell());
  const json::Value on = {{"enabled", true}, {"openLabel", "Öffnen"}, {"exitLabel", "Beenden"}};

  // Enabling is refused until the minimize observer is installed, while the disabling call after
  // it needs no observer and succeeds.
  EXPECT_EQ(test::run_command(fixture, kTray, on), "err Native tray lifecycle is unavailable");
  EXPECT_EQ(test::run_command(fixture, kTray, {{"enabled", false}, {"openLabel", "a"},
                                               {"exitLabel", "b"}}),
            "ok null");

  // With the observer in place, the same arguments that failed above are accepted.
  ASSERT_EQ(test::result_text(desktop::install_minimize_observer(fixture.app())), "ok");
  EXPECT_EQ(test::run_command(fixture, kTray, on), "ok null");
  EXPECT_TRUE(tray.enabled());
  EXPECT_EQ(tray.labels().open, "Öffnen");
  EXPECT_EQ(tray.labels().exit, "Beenden");
}

TEST(SetMinimizeToTray, FailsWithTheShellsTextWhenTheMainLoopIsGone) {
  TempDir dir;
  AppFixture fixture(options_in(dir));
  fixture.app().states().manage<desktop::TrayState>();
  // Ends the loop before it has run, so the command must answer with an error and not wait for a
  // main thread that will not serve it.
  fixture.shell().terminate(0);
  EXPECT_EQ(test::run_command(fixture, kTray, {{"enabled", false}, {"openLabel", "a"},
                                               {"exitLabel", "b"}}),
            "err the main event loop has ended");
  // The quit source of the loop that never ran must not outlive it.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace
}  // namespace tx::app::window_services
