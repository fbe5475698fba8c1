#include "desktop/tray_state.h"

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/app.h"
#include "core/health_log.h"
#include "test_support/app_fixture.h"
#include "test_support/environment_override.h"
#include "test_support/private_bus.h"
#include "test_support/result_text.h"
#include "test_support/temp_dir.h"

namespace tx::desktop {
namespace {

using shell::WindowState;

constexpr WindowState kShown{.visible = true, .minimized = false, .focused = true};
constexpr WindowState kMinimized{.visible = true, .minimized = true, .focused = false};

// Keeps the configuration, and with it the health log, in the test's own folder.
core::AppOptions options_in(const test::TempDir& dir) {
  core::AppOptions options;
  options.config_dir.override_dir = dir.path();
  return options;
}

// The application with the tray installed as start-up leaves it, and the
// main window's events routed to the tray as the window-event hook does.
class TrayTest : public ::testing::Test {
 protected:
  TrayTest() : fixture_(options_in(dir_)) {
    // Comes first because installing the observer fails without a managed TrayState.
    tray_ = &fixture_.app().states().manage<TrayState>();
    shell::ShellHooks hooks;
    hooks.window_event = [this](std::string_view label, const shell::WindowEvent& event) {
      handle_tray_window_event(fixture_.app(), label, event);
      return false;
    };
    shell().set_hooks(std::move(hooks));
    // Starts from a shown window, so a later minimise is a change of state.
    shell().simulate_state("main", kShown);
    EXPECT_EQ(test::result_text(install_minimize_observer(fixture_.app())), "ok");
  }

  shell::HeadlessShell& shell() { return fixture_.shell(); }
  core::App& app() { return fixture_.app(); }
  // Reads the state through an optional, so the main window must still exist.
  WindowState main_state() { return *shell().window_state("main"); }

  // Reads the log as one JSON record per line and keeps only the event name and its details, so
  // whatever else a record holds does not matter to the comparisons.
  std::vector<std::string> health_lines() {
    std::ifstream in(dir_.path() / core::kHealthLogName);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      const auto record = json::Value::parse(line);
      lines.push_back(record["event"].get<std::string>() + " " + record["details"].dump());
    }
    return lines;
  }

  test::TempDir dir_;
  test::AppFixture fixture_;
  TrayState* tray_ = nullptr;
};

TEST_F(TrayTest, MinimisingWithTheFeatureOffLeavesTheWindowOnTheTaskbar) {
  // The observer is installed but the feature was never turned on, so the event must change
  // nothing.
  shell().simulate_state("main", kMinimized);
  EXPECT_FALSE(shell().tray_icon());
  EXPECT_TRUE(main_state().visible);
}

TEST_F(TrayTest, MinimisingWithTheFeatureOnHidesTheWindowBehindTheIcon) {
  ASSERT_EQ(test::result_text(apply_tray_configuration(app(), true, {"Open", "Quit"})), "ok");
  // Turning the feature on shows no icon by itself; it appears with the minimise.
  EXPECT_FALSE(shell().tray_icon());

  shell().simulate_state("main", kMinimized);
  const auto icon = shell().tray_icon();
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->id, "tx-minimized");
  EXPECT_EQ(icon->tooltip, "Tarvex");
  ASSERT_EQ(icon->menu.size(), 2u);
  EXPECT_EQ(icon->menu[0].id, "tx-tray-open");
  EXPECT_EQ(icon->menu[0].label, "Open");
  EXPECT_EQ(icon->menu[1].id, "tx-tray-exit");
  EXPECT_EQ(icon->menu[1].label, "Quit");
  // Minimised alone would leave the window visible on the taskbar, as the test above shows; the
  // tray has to hide it as well.
  EXPECT_FALSE(main_state().visible);

  // A hidden window that stops reporting itself minimised keeps its icon.
  shell().simulate_state("main", {.visible = false, .minimized = false});
  EXPECT_TRUE(shell().tray_icon());

  // Activating the icon brings the window back and removes the icon.
  icon->on_activate();
  // Activation undoes the whole round: the icon goes, and the window is visible, not minimised and
  // focused.
  EXPECT_FALSE(shell().tray_icon());
  EXPECT_EQ(main_state().visible, true);
  EXPECT_EQ(main_state().minimized, false);
  EXPECT_EQ(main_state().focused, true);
}

TEST_F(TrayTest, TurningOnWhileMinimisedHidesAtOnceAndTurningOffRestores) {
  shell().simulate_state("main", kMinimized);
  // No minimise event follows here, so turning the feature on has to look at the window's present
  // state.
  ASSERT_EQ(test::result_text(apply_tray_configuration(app(), true, {})), "ok");
  EXPECT_TRUE(shell().tray_icon());
  EXPECT_FALSE(main_state().visible);

  ASSERT_EQ(test::result_text(apply_tray_configuration(app(), false, {})), "ok");
  EXPECT_FALSE(shell().tray_icon());
  // Turning the feature off must bring the window back, since without the icon the user would have
  // no way to reach it.
  EXPECT_TRUE(main_state().visible);
  EXPECT_FALSE(main_state().minimized);
  // One record per change of configuration; hiding and restoring add none when they succeed.
  EXPECT_EQ(health_lines(), (std::vector<std::string>{R"(tray_configured {"enabled":true})",
                                                      R"(tray_configured {"enabled":false})"}));
}

TEST_F(TrayTest, NewLabelsReachAShownIconsMenu) {
  ASSERT_EQ(test::result_text(apply_tray_configuration(app(), true, {})), "ok");
  shell().simulate_state("main", kMinimized);
  // Empty labels fall back to built-in text.
  ASSERT_EQ(shell().tray_icon()->menu[0].label, "Open Tarvex");
  ASSERT_EQ(test::result_text(apply_tray_configuration(app(), true, {"Открыть", "Выход"})), "ok");
  EXPECT_EQ(shell().tray_icon()->menu[0].label, "Открыть");
  EXPECT_EQ(shell().tray_icon()->menu[1].label, "Выход");
  // The menu is updated in place: new labels must not bring the window back.
  EXPECT_FALSE(main_state().visible);
}

TEST_F(TrayTest, AWindowBackOnScreenGivesUpItsIcon) {
  ASSERT_EQ(test::result_text(apply_tray_configuration(app(), true, {})), "ok");
  shell().simulate_state("main", kMinimized);
  ASSERT_TRUE(shell().tray_icon());
  // Another instance presented it, for example.
  shell().simulate_state("main", kShown);
  EXPECT_FALSE(shell().tray_icon());
  // The tray's own record has to agree with the shell, or the next minimise would go by an icon
  // that is gone.
  EXPECT_FALSE(tray_->icon_shown());
}

TEST_F(TrayTest, WithoutANotificationAreaTheWindowStaysAndTheFailureIsLogged) {
  ASSERT_EQ(test::result_text(apply_tray_configuration(app(), true, {})), "ok");
  // Makes the next attempt to show an icon fail with this text, which then turns up unchanged in
  // the log.
  shell().fail_next("tray", "Windows notification area is unavailable");
  shell().simulate_state("main", kMinimized);
  EXPECT_FALSE(shell().tray_icon());
  // The window may be hidden only once its icon is there; otherwise a failure here would leave it
  // out of reach.
  EXPECT_TRUE(main_state().visible);
  EXPECT_EQ(health_lines().back(),
            R"(tray_action_failed {"error":"Windows notification area is unavailable"})");
}

TEST_F(TrayTest, MenuEntriesRestoreAndExitClosesThroughTheCloseRequest) {
  ASSERT_EQ(test::result_text(apply_tray_configuration(app(), true, {})), "ok");
  shell().simulate_state("main", kMinimized);
  const auto icon = shell().tray_icon();
  ASSERT_TRUE(icon);
  // The entry does the same as activating the icon: window back, icon gone.
  icon->on_menu("tx-tray-open");
  EXPECT_TRUE(main_state().visible);
  EXPECT_FALSE(shell().tray_icon());

  shell().simulate_state("main", kMinimized);
  // An id that belongs to neither entry is ignored and the window stays hidden.
  icon->on_menu("something-else");
  EXPECT_FALSE(main_state().visible);
  shell().open_window("viewer-1");  // keeps the shell from exiting with the last window
  icon->on_menu("tx-tray-exit");
  const auto actions = shell().recorded_actions();
  ASSERT_GE(actions.size(), 2u);
  // The last two actions pin the order: the icon is taken away first, then the window is asked to
  // close. Going through the close request, not a direct exit, leaves the usual close handling in
  // force.
  EXPECT_EQ(actions[actions.size() - 2], "tray off");
  EXPECT_EQ(actions.back(), "close main");
}

TEST_F(TrayTest, RestoreFailuresKeepTheIconAndAreLogged) {
  ASSERT_EQ(test::result_text(apply_tray_configuration(app(), true, {})), "ok");
  shell().simulate_state("main", kMinimized);
  shell().fail_next("present", "no compositor");
  shell().tray_icon()->on_activate();
  // The window is still hidden after the failed restore, so the icon must stay as the way to try
  // again.
  EXPECT_TRUE(shell().tray_icon());
  EXPECT_EQ(health_lines().back(), R"(tray_action_failed {"error":"no compositor"})");
}

TEST_F(TrayTest, TheIconGoesWithTheMainWindow) {
  ASSERT_EQ(test::result_text(apply_tray_configuration(app(), true, {})), "ok");
  shell().simulate_state("main", kMinimized);
  ASSERT_TRUE(shell().tray_icon());
  shell().open_window("viewer-1");  // keeps the shell from exiting with the last window
  // Destroyed without being restored first, so the icon must be cleared by the window's end and
  // not by its return to the screen.
  ASSERT_EQ(test::result_text(shell().destroy_window("main")), "ok");
  EXPECT_FALSE(shell().tray_icon());
  // With no window left, a restore reports an error instead of doing nothing in silence.
  EXPECT_EQ(test::result_text(restore_main_window(app())), "Main window unavailable");
}

TEST(TrayWithoutObserver, CannotBeTurnedOnButCanBeTurnedOff) {
  test::TempDir dir;
  test::AppFixture fixture(options_in(dir));
  EXPECT_EQ(test::result_text(install_minimize_observer(fixture.app())),
            "Could not observe main-window minimization");  // no TrayState yet
  fixture.app().states().manage<TrayState>();
  // Without the observer a minimise would go unnoticed, so turning the feature on is refused;
  // turning it off needs no observer and succeeds.
  EXPECT_EQ(test::result_text(apply_tray_configuration(fixture.app(), true, {})),
            "Native tray lifecycle is unavailable");
  EXPECT_EQ(test::result_text(apply_tray_configuration(fixture.app(), false, {"a", "b"})), "ok");
  // Labels are stored even when the feature is being turned off.
  EXPECT_EQ(fixture.app().state<TrayState>().labels().open, "a");
}

// The panel's theme from a stand-in desktop portal on a private bus.
class TrayThemeTest : public ::testing::Test {
 protected:
  // Builds the bus first, then points the session address at it, then puts the portal on it, so
  // the application only ever sees the private bus. The observer is left to the test, which first
  // makes sure that the portal owns its name.
  TrayThemeTest()
      : bus_(bus_dir_.path()),
        session_("DBUS_SESSION_BUS_ADDRESS", bus_.address()),
        portal_(bus_.address(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                R"(<node><interface name="org.freedesktop.portal.Settings">
                     <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/>
                       <arg type="v" direction="out"/></method>
                     <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
                   </interface></node>)",
                [](const char*, GVariant*, GDBusMethodInvocation* call) {
                  // The older form: the value wrapped twice.
                  g_dbus_method_invocation_return_value(
                      call, g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(0))));
                }),
        fixture_(options_in(dir_)) {
    fixture_.app().states().manage<TrayState>();
    shell::ShellHooks hooks;
    hooks.window_event = [this](std::string_view label, const shell::WindowEvent& event) {
      handle_tray_window_event(fixture_.app(), label, event);
      return false;
    };
    fixture_.shell().set_hooks(std::move(hooks));
    fixture_.shell().simulate_state("main", kShown);
  }

  // Sends SettingChanged without a fixed receiver, as a portal does. The sender is a parameter so
  // that the same signal can also come from a connection that is not the portal.
  static void announce(GDBusConnection* from, const char* name_space, std::uint32_t scheme) {
    g_dbus_connection_emit_signal(from, nullptr, "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.Settings", "SettingChanged",
                                  g_variant_new("(ssv)", name_space, "color-scheme",
                                                g_variant_new_uint32(scheme)),
                                  nullptr);
    // Pushes the signal out before returning, so settle() does not spend its time waiting for it
    // to leave.
    g_dbus_connection_flush_sync(from, nullptr, nullptr);
  }
  // Leaves out window actions such as presenting, so the lists below depend on the icon alone.
  std::vector<std::string> tray_actions() {
    std::vector<std::string> actions;
    for (const auto& action : fixture_.shell().recorded_actions())
      if (action.starts_with("tray")) actions.push_back(action);
    return actions;
  }
  // Lets the main context deliver what the bus sent.
  void settle() {
    // Runs for the full 300 ms even when nothing arrives, because some signals are expected to
    // have no effect and that can only be seen by waiting.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The order matters: members go in reverse, so the application ends first, then the portal, then
  // the session address is put back, and the bus stops last before its folder.
  test::TempDir bus_dir_;
  test::PrivateBus bus_;
  test::EnvironmentOverride session_;
  test::BusStandIn portal_;
  test::TempDir dir_;
  test::AppFixture fixture_;
};

TEST_F(TrayThemeTest, TheShownIconSwapsItsGlyphWhenTheColourSchemeChanges) {
  ASSERT_TRUE(portal_.owns_name());
  ASSERT_EQ(test::result_text(install_minimize_observer(fixture_.app())), "ok");
  ASSERT_EQ(test::result_text(apply_tray_configuration(fixture_.app(), true, {"Open", "Quit"})), "ok");
  fixture_.shell().simulate_state("main", kMinimized);
  ASSERT_TRUE(fixture_.shell().tray_icon());
  // The portal answers 0, wrapped in two variants; both have to be removed to get at the number.
  EXPECT_EQ(fixture_.shell().tray_icon()->image->name, "dark");  // scheme 0: no preference

  announce(portal_.connection(), "org.freedesktop.appearance", 2);  // prefer light
  settle();
  announce(portal_.connection(), "org.freedesktop.appearance", 1);  // prefer dark
  settle();
  // Right sender but another namespace. The glyph is dark by now, so a scheme of 2 would show up
  // as a swap to light if it were taken.
  announce(portal_.connection(), "org.example.other", 2);  // another setting
  // A second connection to the same bus under its own name, needed only to send from somewhere
  // else.
  test::BusStandIn stranger(bus_.address(), "org.example.Stranger", "/x",
                            "<node><interface name='org.example.X'/></node>", [](auto...) {});
  announce(stranger.connection(), "org.freedesktop.appearance", 2);  // not the portal
  settle();
  // Two swaps for four signals: the other namespace and the other sender leave no trace.
  EXPECT_EQ(tray_actions(),
            (std::vector<std::string>{"tray on", "tray image light", "tray image dark"}));

  // Without an icon a change does nothing.
  fixture_.shell().simulate_state("main", kShown);
  announce(portal_.connection(), "org.freedesktop.appearance", 2);
  settle();
  // A swap would have been recorded after "tray off", so this being last shows that the signal was
  // ignored.
  EXPECT_EQ(tray_actions().back(), "tray off");
  // Drops the monitor while the bus and the portal are still running.
  fixture_.app().states().find<TrayState>()->theme_monitor.reset();
}

TEST(TrayGlyphs, AreSixtyFourSquareAndDifferByTheme) {
  EXPECT_EQ(tray_theme_for_color_scheme(2), TrayTheme::Light);
  // Only 2 selects the light theme; no answer, 0, 1 and a number without a meaning such as 7 all
  // give dark.
  for (const auto scheme : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{0},
                            std::optional<std::uint32_t>{1}, std::optional<std::uint32_t>{7}})
    EXPECT_EQ(tray_theme_for_color_scheme(scheme), TrayTheme::Dark);
  const auto dark = tray_glyph(TrayTheme::Dark), light = tray_glyph(TrayTheme::Light);
  EXPECT_EQ(dark.width, 64);
  // Four bytes per pixel, 16,384 in all, with no padding between rows.
  EXPECT_EQ(dark.rgba.size(), 64u * 64u * 4u);
  EXPECT_NE(dark.rgba, light.rgba);
  // An outline pixel: light on the dark panel's glyph, dark on the light one's.
  const std::size_t edge = (30u * 64u + 6u) * 4u;
  EXPECT_GT(dark.rgba[edge], 0xC0);
  EXPECT_LT(light.rgba[edge], 0x40);
  // Byte 3 is the alpha of the first pixel.
  EXPECT_EQ(dark.rgba[3], 0);  // the corner stays transparent
}

}  // namespace
}  // namespace tx::desktop
