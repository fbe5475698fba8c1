// The web view observers on the main window: renderer failures, minimise and
// restore, and their removal with the window.
#include "app/lifecycle/webview_lifecycle.h"

#include <gtest/gtest.h>

#include "app/lifecycle/lifecycle_fixture.h"

namespace tx::app::lifecycle::test {
namespace {

using Events = std::vector<std::string>;

constexpr shell::WindowState kShown{.visible = true};
// Visible stays true while minimised, so the tests can tell whether a change is judged by the
// minimized flag or by visibility.
constexpr shell::WindowState kMinimised{.visible = true, .minimized = true};

class WebviewLifecycle : public LifecycleFixture {};

// The control case for the tests below: the same two events that later leave records leave none
// without the installation.
TEST_F(WebviewLifecycle, NothingIsObservedBeforeInstallation) {
  shell().simulate_web_process_terminated("main", 0);
  shell().simulate_state("main", kMinimised);
  EXPECT_TRUE(health_records().empty());
}

// The kind is passed on as the shell gave it, and repeated failures are not merged. Three events
// give two records, because the one for viewer-1 belongs to another window.
TEST_F(WebviewLifecycle, EachRendererFailureLeavesOneRecordWithItsKind) {
  install_webview_lifecycle_hooks(app());
  shell().simulate_web_process_terminated("main", 1);
  shell().simulate_web_process_terminated("main", 0);
  shell().simulate_web_process_terminated("viewer-1", 0);  // not the main window
  const auto records = health_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].event, "webview_process_failed");
  EXPECT_EQ(records[0].details, (json::Value{{"kind", 1}}));
  EXPECT_EQ(records[1].details, (json::Value{{"kind", 0}}));
}

TEST_F(WebviewLifecycle, MinimiseAndRestoreAreRecordedOnceEachAndRestoreResetsTheHeartbeat) {
  // Sets the last heartbeat ten minutes back, an age of 600,000 ms, so that the check at the end
  // can see whether the restore renewed it.
  record_heartbeat(health_, std::nullopt, Clock::now() - std::chrono::minutes(10));
  install_webview_lifecycle_hooks(app());
  shell().simulate_state("main", kMinimised);
  // Only visible changes here; the window was minimised before and still is, so no second record
  // may follow.
  shell().simulate_state("main", {.visible = false, .minimized = true});  // still minimised
  shell().simulate_state("main", kShown);
  shell().simulate_state("main", {.visible = true, .focused = true});  // no transition

  const auto records = health_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].event, "webview_host_visibility");
  EXPECT_EQ(records[0].details, (json::Value{{"error", nullptr}, {"visible", false}}));
  EXPECT_EQ(records[1].details, (json::Value{{"error", nullptr}, {"visible", true}}));
  // The web view is really switched along with the window, once in each direction, and not merely
  // logged.
  EXPECT_EQ(shell().recorded_actions(), (Events{"webview main hidden", "webview main visible"}));
  // Without the reset the age would be at least 600,000 ms. The bound of one minute leaves room
  // for a slow machine.
  EXPECT_LT(snapshot_health_state(health_)["heartbeatAgeMs"].get<std::uint64_t>(), 60'000u);
}

TEST_F(WebviewLifecycle, WindowMinimisedAtInstallationTreatsTheFirstRestoreAsAChange) {
  // The starting state has to be taken from the window when the hooks are installed. If it were
  // assumed to be shown, the restore below would look like no change and leave no record.
  shell().open_window("main", kMinimised);
  install_webview_lifecycle_hooks(app());
  shell().simulate_state("main", kShown);
  EXPECT_EQ(health_events(), Events{"webview_host_visibility"});
}

TEST_F(WebviewLifecycle, FailedVisibilityChangeIsOnlyRecorded) {
  install_webview_lifecycle_hooks(app());
  // Makes the next web view action fail. The change is still recorded, with the error text in the
  // place where success has null.
  shell().fail_next("webview", "no controller");
  shell().simulate_state("main", kMinimised);
  const auto records = health_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].details, (json::Value{{"error", "no controller"}, {"visible", false}}));
}

TEST_F(WebviewLifecycle, DestroyingTheMainWindowTakesTheObserversDown) {
  install_webview_lifecycle_hooks(app());
  // With the lifecycle at Committed the close request passes the hooks, which the assertion below
  // confirms.
  registry_.set_close_lifecycle(operations::CloseLifecycle::Committed);
  // Keeps main from being the last window when it closes.
  shell().open_window("other");
  ASSERT_TRUE(shell().simulate_close_request("main"));
  EXPECT_TRUE(health_records().empty());  // nothing is written for the removal
  // A new window under the same label is not observed.
  shell().open_window("main", kShown);
  shell().simulate_web_process_terminated("main", 0);
  EXPECT_TRUE(health_records().empty());
}

TEST_F(WebviewLifecycle, MissingMainWindowFailsTheInstallation) {
  shell().close_window("main");
  // The call gives its caller nothing to check, so the log is the place where the failure shows,
  // as one event with empty details.
  install_webview_lifecycle_hooks(app());
  EXPECT_EQ(health_events(), Events{"webview_lifecycle_install_failed"});
  EXPECT_TRUE(health_records()[0].details.empty());
}

}  // namespace
}  // namespace tx::app::lifecycle::test
