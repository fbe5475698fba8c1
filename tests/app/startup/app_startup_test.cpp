#include "app/startup/app_startup.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support/app_fixture.h"
#include "test_support/result_text.h"
#include "test_support/temp_dir.h"

namespace tx::app::startup {
using core::App;
using core::AppOptions;

namespace {

class SetupTest : public ::testing::Test {
 protected:
  // options() runs while the object is still being built and reads config_, which works because
  // config_ is declared ahead of fixture_.
  SetupTest() : fixture_(options()) {}

  AppOptions options() {
    AppOptions options;
    options.config_dir.override_dir = config_.path();
    return options;
  }

  void write_settings(std::string_view text) {
    std::ofstream(config_.path() / "settings.json") << text;
  }

  // The whole log as one text, or an empty string when it was not written.
  std::string health_log() {
    std::ifstream in(config_.path() / "app-health.ndjson");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Every step records its name; the single-instance step what it was told.
  SetupSteps recording_steps() {
    auto note = [this](std::string name) {
      // The name is captured by value, since the outer function returns before the step runs. The
      // step also keeps this, so it may not outlive the test.
      return [this, name](App&) { steps_.push_back(name); };
    };
    // The same recorder for steps that can fail; the empty braces are the success value.
    auto note_ok = [this](std::string name) {
      return [this, name](App&) -> Result<void> {
        steps_.push_back(name);
        return {};
      };
    };
    SetupSteps steps;
    steps.register_tray_state = note("tray");
    steps.install_minimize_observer = note_ok("minimize-observer");
    steps.ensure_single_instance = [this](App&, const std::filesystem::path&, bool allow)
        -> Result<bool> {
      // Records the flag it was given, so the list also shows how the multiple-instances setting
      // was read.
      steps_.push_back(allow ? "single-instance allow" : "single-instance deny");
      // Read when the step runs, not when it is built, so a test may set the flag before or after
      // calling recording_steps().
      return handed_over_;
    };
    steps.load_archive_recovery = note("archive-recovery");
    steps.install_webview_lifecycle_hooks = note("webview-hooks");
    steps.install_shutdown_integration = note_ok("shutdown");
    steps.install_device_change_observer = note_ok("device-observer");
    steps.start_drive_polling = note("drive-polling");
    steps.start_health_watchdog = note("watchdog");
    return steps;
  }

  test::TempDir config_;
  test::AppFixture fixture_;
  std::vector<std::string> steps_;
  // True plays the case where a running instance has taken over.
  bool handed_over_ = false;
};

// No settings are stored, so this is also the test of the defaults: several instances allowed and
// the backdrop on.
TEST_F(SetupTest, InstallsEveryIntegrationInOrder) {
  EXPECT_EQ(test::result_text(setup_app(fixture_.app(), recording_steps())), "ok");

  EXPECT_EQ(steps_, (std::vector<std::string>{"tray", "minimize-observer", "single-instance allow",
                                              "archive-recovery", "shutdown", "device-observer",
                                              "drive-polling", "watchdog"}));
  // The web view hooks wait for the main thread, after the setup hook.
  EXPECT_EQ(fixture_.shell().recorded_actions(),
            (std::vector<std::string>{"backdrop main on", "title main Tarvex"}));
  const auto tint = fixture_.shell().backdrop("main");
  ASSERT_TRUE(tint.has_value());
  EXPECT_EQ(std::tuple(tint->red, tint->green, tint->blue, tint->alpha),
            std::tuple(24, 26, 30, 145));
}

TEST_F(SetupTest, SecondInstanceHandsOverAndStopsBeforeLaterSteps) {
  write_settings(R"({"state":{"allowMultipleInstances":false}})");
  handed_over_ = true;

  // Handing over is a success, not an error: setup returns ok, yet none of the later steps run and
  // the window gets neither backdrop nor title.
  EXPECT_EQ(test::result_text(setup_app(fixture_.app(), recording_steps())), "ok");

  EXPECT_EQ(steps_,
            (std::vector<std::string>{"tray", "minimize-observer", "single-instance deny"}));
  EXPECT_TRUE(fixture_.shell().recorded_actions().empty());
  // The second instance ends with exit code 0.
  EXPECT_EQ(fixture_.shell().run(), 0);
}

TEST_F(SetupTest, SingleInstanceErrorStopsStartUp) {
  SetupSteps steps = recording_steps();
  // This replacement does not record itself, so the list below ends with the step before it.
  // Unlike a hand-over, the error is returned to the caller.
  steps.ensure_single_instance = [](App&, const std::filesystem::path&, bool) -> Result<bool> {
    return fail_text(ErrorKind::Denied, "lock folder unusable");
  };
  EXPECT_EQ(test::result_text(setup_app(fixture_.app(), steps)), "lock folder unusable");
  EXPECT_EQ(steps_, (std::vector<std::string>{"tray", "minimize-observer"}));
}

TEST_F(SetupTest, MissingMainWindowStopsStartUp) {
  fixture_.shell().close_window("main");
  EXPECT_FALSE(setup_app(fixture_.app(), recording_steps()).has_value());
  // The tray state is registered before the window is looked up; everything after that depends on
  // the window and does not run.
  EXPECT_EQ(steps_, (std::vector<std::string>{"tray"}));
}

TEST_F(SetupTest, FailingIntegrationsAreReportedAndStartUpGoesOn) {
  SetupSteps steps = recording_steps();
  // Replaces three steps by failing ones and makes two shell actions fail as well. None of these
  // may stop start-up, in contrast to the single-instance step.
  steps.install_minimize_observer = [](App&) -> Result<void> {
    return fail_text(ErrorKind::NotFound, "Could not observe main-window minimization");
  };
  steps.install_device_change_observer = [](App&) -> Result<void> {
    return fail_text(ErrorKind::Unsupported, "no udev");
  };
  steps.install_shutdown_integration = [](App&) -> Result<void> {
    return fail_text(ErrorKind::Unsupported, "no system bus");
  };
  // Each call prepares one failure for the named action, so the backdrop and the title fail
  // independently.
  fixture_.shell().fail_next("backdrop", "no compositor");
  fixture_.shell().fail_next("title", "gone");

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(test::result_text(setup_app(fixture_.app(), steps)), "ok");
  const std::string errors = ::testing::internal::GetCapturedStderr();

  // This failure goes to the health log, while the next two go to standard error. The search text
  // depends on details being written before event in the record.
  EXPECT_NE(health_log().find(
                R"("details":{"error":"Could not observe main-window minimization"},"event":"tray_install_failed")"),
            std::string::npos);
  EXPECT_NE(errors.find("[TX] Windows shutdown integration unavailable: no system bus\n"),
            std::string::npos);
  EXPECT_NE(errors.find("[TX] Windows device notifications unavailable: no udev\n"),
            std::string::npos);
  // The watchdog is the last step, so finding it at the end shows that setup went all the way
  // through.
  EXPECT_EQ(steps_.back(), "watchdog");
}

TEST_F(SetupTest, TransparencyOffLeavesTheBackdropAlone) {
  write_settings(R"({"state":{"enableTransparency":false}})");
  EXPECT_EQ(test::result_text(setup_app(fixture_.app(), recording_steps())), "ok");
  // No backdrop was set at all, which is different from one that is set and fully transparent.
  EXPECT_EQ(fixture_.shell().backdrop("main"), std::nullopt);
}

// Only the JSON value false switches a flag off. The text "false", the number 0, a missing key, a
// state of the wrong type and an unreadable file all count as on.
TEST_F(SetupTest, SettingFlagsCountAnythingButABooleanAsOn) {
  struct Case {
    const char* settings;  // nullptr: no file
    bool expected;
  };
  const Case cases[] = {
      {nullptr, true},
      {"not json", true},
      {"[1,2]", true},
      {R"({"other":{}})", true},
      {R"({"state":[]})", true},
      {R"({"state":{}})", true},
      {R"({"state":{"allowMultipleInstances":"false"}})", true},
      {R"({"state":{"allowMultipleInstances":0}})", true},
      {R"({"state":{"allowMultipleInstances":true}})", true},
      {R"({"state":{"allowMultipleInstances":false}})", false},
      {"\xEF\xBB\xBF\xFF{}", true},
  };
  for (const Case& c : cases) {
    // Clears what the previous case wrote; otherwise the case without a file would read old
    // settings. Removing a file that is not there is no error.
    std::filesystem::remove(config_.path() / "settings.json");
    if (c.settings) write_settings(c.settings);
    EXPECT_EQ(read_setting_flag(fixture_.app(), "allowMultipleInstances"), c.expected)
        << (c.settings ? c.settings : "(no file)");
  }
}

TEST_F(SetupTest, ApplicationHooksChainWindowCreationBeforeSetup) {
  shell::ShellHooks hooks;
  std::vector<std::string> order;
  // Stands for the hook that is already in place and creates the windows. It has to run first,
  // because setup needs the main window.
  hooks.ready = [&]() -> Result<void> {
    order.push_back("create windows");
    return {};
  };
  SetupSteps steps = recording_steps();
  // Setup's first step writes into the same list as the window creation, which makes their order
  // visible.
  steps.register_tray_state = [&](App&) { order.push_back("setup"); };
  AppEventHandlers handlers;
  int seen = 0;
  // The first handler already holds the event. Stopping there would leave seen at 1, so the count
  // of 2 below proves that the second is still asked.
  handlers.window_event.push_back([&](App&, std::string_view, const shell::WindowEvent&) {
    ++seen;
    return true;
  });
  handlers.window_event.push_back([&](App&, std::string_view, const shell::WindowEvent&) {
    ++seen;
    return false;
  });
  // Changes hooks in place: the calls below go through the chained versions, not the functions
  // assigned above.
  install_application_hooks(fixture_.app(), hooks, steps, std::move(handlers));

  EXPECT_EQ(test::result_text(hooks.ready()), "ok");
  EXPECT_EQ(order, (std::vector<std::string>{"create windows", "setup"}));
  // Every handler sees the event; one hold is enough.
  EXPECT_TRUE(hooks.window_event("main", shell::WindowEvent{}));
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace tx::app::startup
