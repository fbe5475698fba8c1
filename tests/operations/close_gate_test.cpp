// The close protocol's questions and transitions, the session end's and the
// update install's, as the registry answers them (commands called by name).
#include "operations/operation_events.h"
#include "operations/operations_fixture.h"
#include "test_support/wait_deadline.h"

namespace tx::operations::test {
namespace {

// Walks the close state through Open, Closing and CloseCommitted by calling the commands by name,
// and checks what each state still lets in. Commit checks for active work itself and needs no
// begin before it; begin with cancel also ends running work and clears out what no worker will
// start. The update install and the renderer recovery are covered here because they block a commit
// and can allow an exit on their own. Tests that try several situations build a fresh
// OperationsWorld for each, so no state leaks between them.
class CloseGate : public ::testing::Test, public OperationsWorld {
 protected:
  // Command answers are compared as text: "ok" and the JSON result, such as "ok null" or "ok
  // false", or "err" and the error's text.
  std::string begin(bool cancel) { return run("begin_app_close", {{"cancel", cancel}}); }
  std::string status() { return run("app_close_status"); }
  std::string commit() { return run("commit_app_close"); }
};

// Something that may hold the close; an admission it makes is kept alive.
using Hold = std::function<std::optional<OperationAdmission>(OperationsWorld&)>;

// The guard is handed to the caller, who has to keep it: dropping it would release the key and the
// case would hold nothing.
std::optional<OperationAdmission> admitted(OperationsWorld& world, const char* word) {
  return world.registry_.admit("key", word).value();
}

TEST_F(CloseGate, NothingActiveCommitsWithoutABegin) {
  EXPECT_EQ(status(), "ok false");
  EXPECT_FALSE(registry_.is_exit_allowed());
  EXPECT_EQ(commit(), "ok null");
  EXPECT_EQ(registry_.close_state(), AppCloseState::CloseCommitted);
  EXPECT_TRUE(registry_.is_exit_allowed());
}

TEST_F(CloseGate, WhatHoldsEachQuestion) {
  // The columns differ because the questions do. A configuration save leaves app_close_status at
  // false yet still refuses the commit, while a search or a recovery holds the close and the
  // update but not the shutdown.
  struct Case {
    const char* what;
    Hold hold;
    bool status, commit_refused, shutdown, update_refused;
  };
  const Case cases[] = {
      {"nothing", [](OperationsWorld&) { return std::nullopt; }, false, false, false, false},
      {"a configuration save", [](OperationsWorld& w) { return admitted(w, "config"); }, false, true,
       true, true},
      {"an admitted copy", [](OperationsWorld& w) { return admitted(w, "copy"); }, true, true, true,
       true},
      {"a registered search",
       [](OperationsWorld& w) -> std::optional<OperationAdmission> {
         // This case and the registered copy below take the same steps; the word passed to
         // emit_operation_start makes the difference, and only the copy counts for the shutdown
         // question.
         EXPECT_TRUE(w.registry_.register_operation_control("s"));
         emit_operation_start(w.app(), "s", "search", 0, 0);
         return std::nullopt;
       },
       true, true, false, true},
      {"a registered copy",
       [](OperationsWorld& w) -> std::optional<OperationAdmission> {
         EXPECT_TRUE(w.registry_.register_operation_control("c"));
         emit_operation_start(w.app(), "c", "copy", 0, 0);
         return std::nullopt;
       },
       true, true, true, true},
      {"a pending queue entry",
       [](OperationsWorld& w) -> std::optional<OperationAdmission> {
         w.enqueue("q");
         return std::nullopt;
       },
       true, true, true, true},
      {"a renderer recovery",
       [](OperationsWorld& w) -> std::optional<OperationAdmission> {
         w.registry_.set_renderer_recovery(true);
         return std::nullopt;
       },
       true, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OperationsWorld world;
    // Declared after `world`, so the guard is destroyed first and releases into a registry that
    // still exists.
    const auto held = c.hold(world);
    EXPECT_EQ(world.run("app_close_status"), c.status ? "ok true" : "ok false");
    EXPECT_EQ(world.registry_.has_operations_for_shutdown(), c.shutdown);
    const bool update_began = world.registry_.begin_update_install();
    EXPECT_EQ(update_began, !c.update_refused);
    // Also called in the rows where the update was refused. The commit that follows then meets
    // only the row's own hold, not an install begun two lines earlier.
    world.registry_.end_update_install();
    EXPECT_EQ(world.run("commit_app_close"),
              c.commit_refused ? "err CLOSE_OPERATIONS_ACTIVE" : "ok null");
    EXPECT_EQ(world.registry_.close_state(),
              c.commit_refused ? AppCloseState::Open : AppCloseState::CloseCommitted);
  }
}

TEST_F(CloseGate, ACloseWithoutCancelLetsRunningWorkFinish) {
  auto admission = registry_.admit("copy-1", "copy");
  ASSERT_TRUE(registry_.register_operation_control("copy-1"));
  EXPECT_EQ(begin(false), "ok null");
  EXPECT_FALSE(registry_.is_operation_cancelled("copy-1"));
  // The guard is a temporary that is released at the end of this statement, so it does not hold
  // the commit further down.
  EXPECT_TRUE(registry_.admit("config-save", "config"));  // still admitted while closing
  EXPECT_EQ(registry_.register_operation_control("copy-2").error().text(), "Application is closing");
  EXPECT_EQ(registry_.check_queue_accepting().error().text(), "Queue is closing");
  EXPECT_EQ(status(), "ok true");
  // The record and the admission hold the close separately. With the record gone the status stays
  // true until the admission is released as well.
  registry_.unregister_operation("copy-1");
  EXPECT_EQ(status(), "ok true");
  admission->release();
  EXPECT_EQ(status(), "ok false");
  EXPECT_EQ(commit(), "ok null");
}

TEST_F(CloseGate, ACloseWithCancelEndsWhatRunsAndDropsWhatNobodyWillStart) {
  // A running copy waiting on a question.
  ASSERT_TRUE(registry_.register_operation_control("running"));
  auto question = ask("running", {.operation = "copy", .choices = {"skip"}});
  // The question has to be waiting before the close begins. A prompt asked after the cancel would
  // answer abort at once, and the test would pass without showing that a waiting one is woken.
  wait_until_asked();
  // Queued work: one pending, one claimed but not started, one child prepared.
  enqueue("pending");
  // The returned handle outlives the record: the close removes "claimed" from the registry, and
  // its cancelled flag can still be read through this copy.
  const OperationControl claimed = enqueue("claimed");
  claim("claimed");
  enqueue("parent");
  claim("parent");
  // Registering the control after the claim is what sets "parent" apart from "claimed". The close
  // leaves the parent's claim in place and drops the other one.
  ASSERT_TRUE(registry_.register_operation_control("parent"));
  prepare_child("parent", "child");
  // What only the page held: a reservation and an id no command took over.
  ASSERT_EQ(run("register_operation", {{"opId", "page-only"}}), "ok null");
  // The flag marks a reservation without a worker behind it. "running" is registered by the same
  // call without the flag, and its record survives the close.
  registry_.register_operation_control("reserved")->held_by_preflight().store(true);

  EXPECT_EQ(begin(true), "ok null");
  EXPECT_EQ(tx::test::get_within(question, "the question to end")->choice, PromptChoice::Abort);
  EXPECT_TRUE(claimed.cancelled().load());
  for (const char* gone : {"pending", "claimed", "page-only", "reserved"}) {
    EXPECT_FALSE(registry_.get_operation_control(gone)) << gone;
    EXPECT_FALSE(has_slot(gone)) << gone;
  }
  // Running work is cancelled and ends itself; the queue still owns the child.
  EXPECT_TRUE(registry_.is_operation_cancelled("running"));
  EXPECT_TRUE(registry_.get_operation_control("running"));
  EXPECT_TRUE(registry_.get_operation_control("child"));
  registry_.with_queue([](OperationQueueState& queue) {
    EXPECT_TRUE(queue.pending.empty());
    EXPECT_FALSE(queue.is_claimed_entry("claimed"));
    EXPECT_TRUE(queue.is_claimed_entry("parent"));
    // Claimed and prepared ids are retired, so a late start cannot bring them back, while the id
    // that was still pending is not.
    EXPECT_TRUE(queue.is_retired_id("claimed"));
    EXPECT_TRUE(queue.is_retired_id("child"));
    EXPECT_FALSE(queue.is_retired_id("pending"));
    EXPECT_FALSE(queue.accepting);
  });
  // The closing refusal comes before the check for retired ids. Only after the abandon reopens the
  // registry does the retired id show its own error.
  EXPECT_EQ(registry_.register_operation_control("claimed").error().text(), "Application is closing");
  run("abandon_app_close");
  EXPECT_EQ(registry_.register_operation_control("claimed").error().text(),
            "Queued operation was cancelled");
  EXPECT_TRUE(registry_.register_operation_control("pending"));  // may come again
}

TEST_F(CloseGate, TransitionsHappenOnlyFromTheirExpectedState) {
  EXPECT_EQ(commit(), "ok null");
  EXPECT_EQ(run("abandon_app_close"), "ok null");  // a commit is not abandoned
  EXPECT_EQ(registry_.close_state(), AppCloseState::CloseCommitted);
  // Begin is accepted from CloseCommitted too and takes the exit permission back with it.
  EXPECT_EQ(begin(false), "ok null");  // puts a commit back to closing
  EXPECT_EQ(registry_.close_state(), AppCloseState::Closing);
  EXPECT_FALSE(registry_.is_exit_allowed());
  registry_.roll_back_committed_close();  // only a commit rolls back
  EXPECT_EQ(registry_.close_state(), AppCloseState::Closing);
  run("abandon_app_close");
  EXPECT_EQ(registry_.close_state(), AppCloseState::Open);
  EXPECT_TRUE(registry_.check_queue_accepting());
  EXPECT_EQ(commit(), "ok null");
  // A rollback from a commit goes to Open, not to Closing, and the queue accepts entries again.
  registry_.roll_back_committed_close();
  EXPECT_EQ(registry_.close_state(), AppCloseState::Open);
  EXPECT_TRUE(registry_.check_queue_accepting());
}

TEST_F(CloseGate, ExitPassesWhileAnUpdateInstallsOrAnExitWasDecided) {
  for (AppCloseState state : {AppCloseState::Open, AppCloseState::Closing}) {
    OperationsWorld world;
    world.registry_.store_close_state(state);
    EXPECT_FALSE(world.registry_.is_exit_allowed());
    // An update can begin only from Open, so the state under test is set aside for the call and
    // put back afterwards.
    world.registry_.store_close_state(AppCloseState::Open);
    ASSERT_TRUE(world.registry_.begin_update_install());
    world.registry_.store_close_state(state);
    EXPECT_TRUE(world.registry_.is_exit_allowed());
    // While it installs nothing begins.
    EXPECT_EQ(world.registry_.admit("k", "copy").error(), OperationAdmissionError::UpdateInstalling);
    // The install ends before the recovery starts, so the last exit check in the loop can pass
    // only through the recovery's exit decision.
    world.registry_.end_update_install();
    auto guard = world.registry_.with_admission_lock(
        [](OperationRegistry::LockedAdmissions& locked) { return locked.begin_renderer_recovery(); });
    world.registry_.escalate_renderer_recovery(guard, true);
    EXPECT_TRUE(world.registry_.is_exit_allowed());
  }
  registry_.store_close_state(AppCloseState::Closing);
  EXPECT_FALSE(registry_.begin_update_install());  // only from open
}

}  // namespace
}  // namespace tx::operations::test
