#include "desktop/tray_state.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/app.h"
#include "core/health_log.h"
#include "test_support/app_fixture.h"
#include "test_support/result_text.h"
#include "test_support/temp_dir.h"

namespace tx::desktop {
namespace {

using shell::WindowState;

constexpr WindowState kShown{.visible = true, .minimized = false, .focused = true};
constexpr WindowState kMinimized{.visible = true, .minimized = true, .focused = false};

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
    tray_ = &fixture_.app().states().manage<TrayState>();
    shell::ShellHooks hooks;
    hooks.window_event = [this](std::string_view label, const shell::WindowEvent& event) {
      handle_tray_window_event(fixture_.app(), label, event);
      return false;
    };
    shell().set_hooks(std::move(hooks));
    shell().simulate_state("main", kShown);
    EXPECT_EQ(test::result_text(install_minimize_observer(fixture_.app())), "ok");
  }

  shell::HeadlessShell& shell() { return fixture_.shell(); }
  core::App& app() { return fixture_.app(); }
  WindowState main_state() { return *shell().window_state("main"); }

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
  shell().simulate_state("main", kMinimized);
  EXPECT_FALSE(shell().tray_icon());
  EXPECT_TRUE(main_state().visible);
}

TEST_F(TrayTest, MinimisingWithTheFeatureOnHidesTheWindowBehindTheIcon) {
  ASSERT_EQ(test::result_text(apply_tray_configuration(app(), true, {"Open", "Quit"})), "ok");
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
  EXPECT_FALSE(main_state().visible);

  // A hidden window that stops reporting itself minimised keeps its icon.
  shell().simulate_state("main", {.visible = false, .minimized = false});
  EXPECT_TRUE(shell().tray_icon());

  // Activating the icon brings the window back and removes the icon.
  icon->on_activate();
  EXPECT_FALSE(shell().tray_icon());
  EXPECT_EQ(main_state().visible, true);
  EXPECT_EQ(main_state().minimized, false);
  EXPECT_EQ(main_state().focused, true);
}

TEST_F(TrayTest, TurningOnWhileMinimisedHidesAtOnceAndTurningOffRestores) {
  shell().simulate_state("main", kMinimized);
  ASSERT_EQ(test::result_text(apply_tray_configuration(app(), true, {})), "ok");
  EXPECT_TRUE(shell().tray_icon());
  EXPECT_FALSE(main_state().visible);

  ASSERT_EQ(test::result_text(apply_tray_configuration(app(), false, {})), "ok");
  EXPECT_FALSE(shell().tray_icon());
  EXPECT_TRUE(main_state().visible);
  EXPECT_FALSE(main_state().minimized);
  EXPECT_EQ(health_lines(), (std::vector<std::string>{R"(tray_configured {"enabled":true})",
                                                      R"(tray_configured {"enabled":false})"}));
}

TEST_F(TrayTest, NewLabelsReachAShownIconsMenu) {
  ASSERT_EQ(test::result_text(apply_tray_configuration(app(), true, {})), "ok");
  shell().simulate_state("main", kMinimized);
  ASSERT_EQ(shell().tray_icon()->menu[0].label, "Open Tarvex");
  ASSERT_EQ(test::result_text(apply_tray_configuration(app(), true, {"Открыть", "Выход"})), "ok");
  EXPECT_EQ(shell().tray_icon()->menu[0].label, "Открыть");
  EXPECT_EQ(shell().tray_icon()->menu[1].label, "Выход");
  EXPECT_FALSE(main_state().visible);
}

TEST_F(TrayTest, AWindowBackOnScreenGivesUpItsIcon) {
  ASSERT_EQ(test::result_text(apply_tray_configuration(app(), true, {})), "ok");
  shell().simulate_state("main", kMinimized);
  ASSERT_TRUE(shell().tray_icon());
  // Another instance presented it, for example.
  shell().simulate_state("main", kShown);
  EXPECT_FALSE(shell().tray_icon());
  EXPECT_FALSE(tray_->icon_shown());
}

TEST_F(TrayTest, WithoutANotificationAreaTheWindowStaysAndTheFailureIsLogged) {
  ASSERT_EQ(test::result_text(apply_tray_configuration(app(), true, {})), "ok");
  shell().fail_next("tray", "Windows notification area is unavailable");
  shell().simulate_state("main", kMinimized);
  EXPECT_FALSE(shell().tray_icon());
  EXPECT_TRUE(main_state().visible);
  EXPECT_EQ(health_lines().back(),
            R"(tray_action_failed {"error":"Windows notification area is unavailable"})");
}

TEST_F(TrayTest, MenuEntriesRestoreAndExitClosesThroughTheCloseRequest) {
  ASSERT_EQ(test::result_text(apply_tray_configuration(app(), true, {})), "ok");
  shell().simulate_state("main", kMinimized);
  const auto icon = shell().tray_icon();
  ASSERT_TRUE(icon);
  icon->on_menu("tx-tray-open");
  EXPECT_TRUE(main_state().visible);
  EXPECT_FALSE(shell().tray_icon());

  shell().simulate_state("main", kMinimized);
  icon->on_menu("something-else");
  EXPECT_FALSE(main_state().visible);
  shell().open_window("viewer-1");  // keeps the shell from exiting with the last window
  icon->on_menu("tx-tray-exit");
  const auto actions = shell().recorded_actions();
  ASSERT_GE(actions.size(), 2u);
  EXPECT_EQ(actions[actions.size() - 2], "tray off");
  EXPECT_EQ(actions.back(), "close main");
}

TEST_F(TrayTest, RestoreFailuresKeepTheIconAndAreLogged) {
  ASSERT_EQ(test::result_text(apply_tray_configuration(app(), true, {})), "ok");
  shell().simulate_state("main", kMinimized);
  shell().fail_next("present", "no compositor");
  shell().tray_icon()->on_activate();
  EXPECT_TRUE(shell().tray_icon());
  EXPECT_EQ(health_lines().back(), R"(tray_action_failed {"error":"no compositor"})");
}

TEST_F(TrayTest, TheIconGoesWithTheMainWindow) {
  ASSERT_EQ(test::result_text(apply_tray_configuration(app(), true, {})), "ok");
  shell().simulate_state("main", kMinimized);
  ASSERT_TRUE(shell().tray_icon());
  shell().open_window("viewer-1");  // keeps the shell from exiting with the last window
  ASSERT_EQ(test::result_text(shell().destroy_window("main")), "ok");
  EXPECT_FALSE(shell().tray_icon());
  EXPECT_EQ(test::result_text(restore_main_window(app())), "Main window unavailable");
}

TEST(TrayWithoutObserver, CannotBeTurnedOnButCanBeTurnedOff) {
  test::TempDir dir;
  test::AppFixture fixture(options_in(dir));
  EXPECT_EQ(test::result_text(install_minimize_observer(fixture.app())),
            "Could not observe main-window minimization");  // no TrayState yet
  fixture.app().states().manage<TrayState>();
  EXPECT_EQ(test::result_text(apply_tray_configuration(fixture.app(), true, {})),
            "Native tray lifecycle is unavailable");
  EXPECT_EQ(test::result_text(apply_tray_configuration(fixture.app(), false, {"a", "b"})), "ok");
  EXPECT_EQ(fixture.app().state<TrayState>().labels().open, "a");
}

}  // namespace
}  // namespace tx::desktop
