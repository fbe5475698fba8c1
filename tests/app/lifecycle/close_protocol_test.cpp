// The close protocol as the shell and the interface drive it.
#include "app/lifecycle/close_protocol.h"

#include <gtest/gtest.h>

#include "app/lifecycle/lifecycle_fixture.h"

namespace tx::app::lifecycle::test {
namespace {

using operations::CloseLifecycle;

// What a command that succeeds with nothing to return answers.
const Outcome kNull{true, "null"};

// Starts with a fresh heartbeat, since a close is held only for an interface that has been heard
// from. Tests of a silent one use UnresponsiveInterface below.
class CloseProtocol : public LifecycleFixture {
 protected:
  CloseProtocol() { heartbeat(); }
};

TEST_F(CloseProtocol, PlainCloseIsHeldUntilTheInterfaceCommits) {
  // False means the close was held: the window stays, and the interface is asked to decide through
  // one close request.
  EXPECT_FALSE(shell().simulate_close_request("main"));
  EXPECT_TRUE(shell().has_window("main"));
  EXPECT_EQ(close_requests_sent(), 1u);

  // A value here says only that the shell took the request; whether the exit went through shows in
  // exits_.
  EXPECT_TRUE(shell().exit(0).has_value());
  EXPECT_TRUE(exits_.empty());  // the exit request was held too
  EXPECT_EQ(close_requests_sent(), 2u);

  // The status tells whether operations are still running, not whether a close is under way.
  EXPECT_EQ(call("app_close_status"), (Outcome{true, "false"}));
  EXPECT_EQ(call("commit_app_close"), kNull);
  EXPECT_FALSE(shell().has_window("main"));
  EXPECT_EQ(registry_.close_lifecycle(), CloseLifecycle::Committed);
  EXPECT_EQ(exits_, std::vector<int>{0});  // the last window gone, the exit passes
}

TEST_F(CloseProtocol, CommitWhileAnOperationRunsChangesNothing) {
  // The admission counts as a running operation until release() is called on it, and that alone
  // blocks the commit.
  auto copy = registry_.admit("copy-1", "copy");
  ASSERT_TRUE(copy);
  EXPECT_EQ(call("app_close_status"), (Outcome{true, "true"}));
  EXPECT_EQ(call("commit_app_close"), (Outcome{false, "CLOSE_OPERATIONS_ACTIVE"}));
  EXPECT_TRUE(shell().has_window("main"));
  EXPECT_EQ(registry_.close_lifecycle(), CloseLifecycle::Open);

  copy->release();
  EXPECT_EQ(call("commit_app_close"), kNull);
  EXPECT_FALSE(shell().has_window("main"));
}

TEST_F(CloseProtocol, BeginThenAbandonReopensTheQueue) {
  EXPECT_EQ(call("begin_app_close", {{"cancel", true}}), kNull);
  EXPECT_EQ(registry_.close_lifecycle(), CloseLifecycle::Closing);
  // Closing already turns new queue work away, before anything is committed; abandoning has to
  // undo that as well as the state.
  EXPECT_EQ(registry_.check_queue_accepting().error(), "Queue is closing");
  EXPECT_FALSE(shell().simulate_close_request("main"));  // still held while closing

  EXPECT_EQ(call("abandon_app_close"), kNull);
  EXPECT_EQ(registry_.close_lifecycle(), CloseLifecycle::Open);
  EXPECT_TRUE(registry_.check_queue_accepting());
}

TEST_F(CloseProtocol, BeginWithoutCancelAnswersTheArgumentErrorAndChangesNothing) {
  const auto reply = call("begin_app_close");
  EXPECT_FALSE(reply.ok);
  EXPECT_NE(reply.body.find("cancel"), std::string::npos) << reply.body;
  EXPECT_EQ(registry_.close_lifecycle(), CloseLifecycle::Open);
}

TEST_F(CloseProtocol, FailedCloseOfTheMainWindowRevertsTheCommit) {
  // Makes the next close fail. The commit must then fall back to Open, or an application whose
  // window is still there would go on refusing work.
  shell().fail_next("close", "the window manager refused");
  EXPECT_EQ(call("commit_app_close"), (Outcome{false, "the window manager refused"}));
  EXPECT_EQ(registry_.close_lifecycle(), CloseLifecycle::Open);
  EXPECT_TRUE(registry_.check_queue_accepting());
}

TEST_F(CloseProtocol, CommitWithoutAMainWindowOnlyCommits) {
  shell().close_window("main");
  EXPECT_EQ(call("commit_app_close"), kNull);
  EXPECT_EQ(registry_.close_lifecycle(), CloseLifecycle::Committed);
}

TEST_F(CloseProtocol, ExitsPassWithoutTheInterfaceWhenTheRegistryAllowsThem) {
  // The heartbeat is fresh, so it is the registry's state alone that lets this close pass without
  // asking the interface.
  ASSERT_TRUE(registry_.begin_update_install());
  EXPECT_TRUE(shell().simulate_close_request("main"));
  EXPECT_EQ(close_requests_sent(), 0u);
}

TEST_F(CloseProtocol, EndedSessionLetsEveryCloseAndExitPass) {
  registry_.set_close_lifecycle(CloseLifecycle::Ended);
  EXPECT_TRUE(shell().simulate_close_request("main"));
  EXPECT_EQ(close_requests_sent(), 0u);
}

TEST_F(CloseProtocol, MainWindowTakesViewersAndPlayerWithIt) {
  // "viewer-" is the shortest label that counts as a viewer, while "viewer" and "other" must
  // outlive the main window.
  for (const char* label : {"viewer-", "viewer-1", "viewer-2", "viewer", "player", "other"}) {
    shell().open_window(label);
  }
  // Committed lets the main window's close through; while Open it would be held and nothing would
  // be taken along.
  registry_.set_close_lifecycle(CloseLifecycle::Committed);
  shell().fail_next("destroy", "busy");  // one viewer resists; the rest still go
  // Capturing has to start before the close, which writes the failure to stderr while it runs.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(shell().simulate_close_request("main"));
  const std::string errors = testing::internal::GetCapturedStderr();

  EXPECT_NE(errors.find("[TX] Could not close viewer viewer-: busy\n"), std::string::npos)
      << errors;
  // "viewer-" is left because its destroy failed, the other two because they never belonged to the
  // main window. viewer-1, viewer-2 and the player are gone, so one failure did not end the sweep.
  EXPECT_EQ(shell().window_labels(), (std::vector<std::string>{"other", "viewer", "viewer-"}));
}

TEST_F(CloseProtocol, ViewerAndPlayerClosesAreNeverHeld) {
  shell().open_window("viewer-7");
  shell().open_window("player");
  EXPECT_TRUE(shell().simulate_close_request("viewer-7"));
  EXPECT_TRUE(shell().simulate_close_request("player"));
  EXPECT_EQ(close_requests_sent(), 0u);
}

TEST(ViewerLabel, NeedsThePrefixWithItsDash) {
  EXPECT_TRUE(is_viewer_label("viewer-"));
  EXPECT_TRUE(is_viewer_label("viewer-abc"));
  EXPECT_FALSE(is_viewer_label("viewer"));
  EXPECT_FALSE(is_viewer_label("Viewer-1"));
  EXPECT_FALSE(is_viewer_label("main"));
}

// An interface that can never answer must not keep the application open.
class UnresponsiveInterface : public LifecycleFixture {};

TEST_F(UnresponsiveInterface, NeverReadyLetsCloseAndExitPass) {
  // The admission must stay alive for the whole test: it would block a commit, yet does not hold
  // back an exit when no heartbeat was ever received.
  auto copy = registry_.admit("copy-1", "copy");  // even with work running
  EXPECT_TRUE(shell().exit(0).has_value());
  EXPECT_EQ(exits_, std::vector<int>{0});
  EXPECT_TRUE(shell().simulate_close_request("main"));
  EXPECT_EQ(close_requests_sent(), 0u);
}

TEST_F(UnresponsiveInterface, LostHeartbeatOnScreenLetsTheClosePass) {
  // A heartbeat dated 31 s back stands in for a page that stopped answering, without the test
  // having to wait.
  record_heartbeat(health_, std::nullopt, Clock::now() - std::chrono::seconds(31));
  EXPECT_TRUE(shell().simulate_close_request("main"));
  EXPECT_EQ(close_requests_sent(), 0u);
}

TEST_F(UnresponsiveInterface, StaleHeartbeatOfAMinimisedWindowStillHolds) {
  record_heartbeat(health_, std::nullopt, Clock::now() - std::chrono::seconds(31));
  // The age is the same 31 s as in the test above; only the minimised window differs. Silence from
  // such a window is not taken as a loss, so the close is held and the interface is asked.
  shell().open_window("main", {.visible = true, .minimized = true});
  EXPECT_FALSE(shell().simulate_close_request("main"));
  EXPECT_EQ(close_requests_sent(), 1u);
}

}  // namespace
}  // namespace tx::app::lifecycle::test
