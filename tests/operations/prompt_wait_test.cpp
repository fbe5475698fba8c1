// A worker's waits: for a prompt's answer and while paused. The fake clock
// counts the 100 ms polling steps, so "at once" means no step passed and
// "within about 100 ms" means at most one.
#include "operations/operation_events.h"
#include "operations/operations_fixture.h"
#include "test_support/wait_deadline.h"

namespace tx::operations::test {
namespace {

// Joins the test base with an OperationsWorld, so each test gets its own application, registry and
// fake clock.
class PromptWait : public ::testing::Test, public OperationsWorld {
 protected:
  // Registering gives "op" the control and prompt slot that the tests rely on; an id such as
  // "nobody" has neither.
  PromptWait() { EXPECT_TRUE(registry_.register_operation_control("op")); }

  // op_id is left out because ask() fills it in from the id it is given.
  records::OpPromptPayload collision() {
    return {.operation = "copy",
            .item_name = "a.txt",
            .error = "Destination already exists",
            .choices = {"replace", "skip", "abort"},
            .prompt_kind = "destination_exists",
            .reason_code = "destination_exists"};
  }
  // Starts a renderer recovery that reloads the page.
  RendererRecoveryGuard reload() {
    // The caller must keep the returned guard for as long as the reload should last, since
    // dropping it ends the recovery. One reload takes the renderer generation from 0 to 1.
    auto guard = registry_.with_admission_lock(
        [](OperationRegistry::LockedAdmissions& locked) { return locked.begin_renderer_recovery(); });
    registry_.escalate_renderer_recovery(guard, /*exit=*/false);
    return guard;
  }
  static constexpr std::string_view kInterrupted = "Renderer recovery interrupted the operation prompt";
};

TEST_F(PromptWait, AnAnswerWakesTheWaiterAtOnce) {
  // The fake clock then waits on the condition variable without a timeout, so a missing
  // notification shows up as a hang that get_within reports.
  clock_->make_prompt_waits_need_signal();  // no polling step can end the wait
  auto asked = ask("op", collision());
  wait_until_asked();
  // Still unanswered after 50 ms of real time, so the result below comes from the delivered
  // choice.
  ASSERT_EQ(asked.wait_for(50ms), std::future_status::timeout);
  const auto before = clock_->read();
  ASSERT_TRUE(registry_.deliver_prompt_choice("op", PromptChoice::Skip));
  EXPECT_EQ(tx::test::get_within(asked, "the question's answer")->choice, PromptChoice::Skip);
  // Unchanged fake time means that no polling step ran out between the answer and the wake-up.
  EXPECT_EQ(clock_->read(), before);
  // The slot is idle again: only an abort is taken now.
  EXPECT_FALSE(registry_.deliver_prompt_choice("op", PromptChoice::Skip));
}

TEST_F(PromptWait, ACancelWakesTheWaiterAtOnce) {
  clock_->make_prompt_waits_need_signal();
  auto asked = ask("op", collision());
  wait_until_asked();
  EXPECT_EQ(run("cancel_operation", {{"opId", "op"}}), "ok true");
  // Nobody chose Abort; a cancelled wait returns it as its answer, not as an error.
  EXPECT_EQ(tx::test::get_within(asked, "the question's answer")->choice, PromptChoice::Abort);
}

TEST_F(PromptWait, ACancelBeatsAnAnswerThatCameWithIt) {
  // Both arrive while the question is being sent, before the wait looks.
  on_event_ = [this](const shell::EmittedEvent& event) {
    // The callback runs inside emit on the asking thread and sees other events too, so it acts on
    // the question alone.
    if (event.event != "op-prompt") return;
    // Accepted although the asker has not begun to wait: the slot must be open for answers before
    // the question is sent.
    EXPECT_TRUE(registry_.deliver_prompt_choice("op", PromptChoice::Skip));
    registry_.cancel_operation_tree("op");
  };
  auto asked = ask("op", collision());
  EXPECT_EQ(tx::test::get_within(asked, "the question's answer")->choice, PromptChoice::Abort);
}

TEST_F(PromptWait, ARendererReloadEndsATiedPromptWithinOneStep) {
  auto tied = ask("op", collision(), /*tie_to_renderer=*/true);
  wait_until_asked();
  // Within one step: at most one more polling step after the reload (steps,
  // not fake time, which a descheduled test thread lets run on).
  const int steps_before = clock_->prompt_steps();
  // The guard lives to the end of the test, so the untied question further down is asked while the
  // reload is still on.
  auto guard = reload();
  const auto failed = tx::test::get_within(tied, "the tied question to end");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), kInterrupted);
  EXPECT_LE(clock_->prompt_steps() - steps_before, 1);
  // The failed prompt's slot was cleared.
  EXPECT_FALSE(registry_.deliver_prompt_choice("op", PromptChoice::Skip));
  // A prompt not tied to the renderer is raised and waits on during the reload.
  auto untied = ask("op", collision());
  // Two, because the tied question's event is still among the recorded ones.
  wait_until_asked(2);
  ASSERT_EQ(untied.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(registry_.deliver_prompt_choice("op", PromptChoice::Skip));
  EXPECT_EQ(tx::test::get_within(untied, "the untied question's answer")->choice, PromptChoice::Skip);
}

TEST_F(PromptWait, ANewRendererGenerationEndsATiedPromptEvenAfterTheRecovery) {
  auto tied = ask("op", collision(), /*tie_to_renderer=*/true);
  wait_until_asked();
  {
    auto guard = reload();
    // The recovery may be over before the worker's next poll. The worker then finds no reload in
    // progress and can tell only by the changed generation that its page is gone.
    registry_.end_renderer_recovery(guard);
  }
  EXPECT_FALSE(registry_.renderer_reloading());
  const auto failed = tx::test::get_within(tied, "the tied question to end");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), kInterrupted);
}

TEST_F(PromptWait, ATiedPromptRaisedDuringAReloadFailsWithoutBeingSent) {
  auto guard = reload();
  // Called on the test's own thread: the failure has to come before any wait, as nobody is there
  // to answer.
  const auto failed = registry_.request_operation_prompt(app(), "op", collision(), true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), kInterrupted);
  EXPECT_TRUE(payloads("op-prompt").empty());
  EXPECT_TRUE(health_lines().empty());
}

TEST_F(PromptWait, ATiedAnswerCarriesTheGenerationItWasRaisedUnder) {
  { auto earlier = reload(); }
  auto asked = ask("op", collision(), true);
  wait_until_asked();
  ASSERT_TRUE(registry_.deliver_prompt_choice("op", PromptChoice::Replace));
  // One reload has ended before the question, so the answer carries generation 1 beside the
  // choice.
  EXPECT_EQ(tx::test::get_within(asked, "the question's answer").value(), (PromptAnswer{PromptChoice::Replace, 1}));
}

TEST_F(PromptWait, AnIdWithoutASlotCannotAsk) {
  // Not tied to the renderer, so the missing slot is the only cause of this error.
  const auto failed = registry_.request_operation_prompt(app(), "nobody", collision(), false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Operation prompt is unavailable");
}

TEST_F(PromptWait, TheQuestionIsSentAfterItsHealthRecord) {
  records::OpPromptPayload question = collision();
  // Spaces and capitals show the difference between the two outputs: the event carries the code as
  // given, the health record the trimmed, lower-case form.
  question.reason_code = " Destination_Exists ";
  question.locking_processes = std::vector<records::LockingProcess>{
      {.token = "locker-7", .name = "editor", .pid = 4242, .can_terminate = true}};
  on_event_ = [this](const shell::EmittedEvent& event) {
    if (event.event == "op-prompt") {
      // Counted while the event is being sent, so finding one line proves that the record was
      // written first.
      EXPECT_EQ(health_lines().size(), 1u);
    }
  };
  auto asked = ask("op", question);
  wait_until_asked();
  ASSERT_TRUE(registry_.deliver_prompt_choice("op", PromptChoice::Skip));
  tx::test::get_within(asked, "the question's answer");
  EXPECT_EQ(payloads("op-prompt"),
            std::vector<std::string>{
                R"({"op_id":"op","operation":"copy","item_name":"a.txt","error":"Destination already exists",)"
                R"("choices":["replace","skip","abort"],"prompt_kind":"destination_exists",)"
                R"("reason_code":" Destination_Exists ","locking_processes":[{"token":"locker-7",)"
                R"("name":"editor","pid":4242,"canTerminate":true}]})"});
  const auto lines = health_lines();
  ASSERT_EQ(lines.size(), 1u);
  // Only the beginning is compared, because the timestamp at the end varies. The id appears as its
  // digest, and choiceCount is 3 for replace, skip and abort.
  EXPECT_TRUE(lines[0].text.starts_with(
      R"({"details":{"category":"destination_exists","choiceCount":3,"kind":"copy","opId":")" +
      hash_text_sha256_hex("op") +
      R"(","phase":"prompt","reasonCode":"destination_exists"},"event":"operation_prompt_requested","timestampMs":)"))
      << lines[0].text;
}

TEST_F(PromptWait, TheInUsePromptsPathIsReadableWhileItWaits) {
  records::OpPromptPayload in_use{.operation = "delete",
                                  .item_name = "log.txt",
                                  .error = "The file is in use",
                                  .choices = {"retry", "skip", "abort"},
                                  .prompt_kind = "sharing_violation",
                                  .source_path = "/data/log.txt"};
  auto asked = ask("op", in_use);
  wait_until_asked();
  // Readable only while the question waits: once it is answered, the same call returns nothing.
  EXPECT_EQ(registry_.read_locked_prompt_path("op"), "/data/log.txt");
  EXPECT_EQ(registry_.read_locked_prompt_path("nobody"), std::nullopt);
  ASSERT_TRUE(registry_.deliver_prompt_choice("op", PromptChoice::Retry));
  tx::test::get_within(asked, "the question's answer");
  EXPECT_EQ(registry_.read_locked_prompt_path("op"), std::nullopt);

  // Same path but another prompt kind, so it is the kind that decides whether the path is given
  // out.
  in_use.prompt_kind = "destination_exists";
  auto other = ask("op", in_use);
  wait_until_asked(2);
  EXPECT_EQ(registry_.read_locked_prompt_path("op"), std::nullopt);
  // The open question must be ended: a future from std::async blocks in its destructor until its
  // thread returns.
  registry_.cancel_operation_tree("op");
  tx::test::get_within(other, "the second question to end");
}

TEST_F(PromptWait, OnePausedAcknowledgementPerPause) {
  // This copy shares its state with the registry's record, so the cancel made through the registry
  // further down reaches it.
  const auto control = *registry_.get_operation_control("op");
  EXPECT_FALSE(registry_.wait_while_operation_paused(app(), "op"));  // not paused: no ack
  EXPECT_FALSE(registry_.wait_while_operation_paused(app(), "nobody"));

  ASSERT_TRUE(registry_.pause_operation("op"));
  auto waiting = std::async(std::launch::async,
                            [&] { return registry_.wait_while_operation_paused(app(), "op"); });
  // Three polls while paused, but a single acknowledgement: it is sent once per pause, not once
  // per poll.
  ASSERT_TRUE(eventually([&] { return clock_->sleeps() >= 3; }));
  EXPECT_EQ(payloads("operation-paused-ack"), std::vector<std::string>{R"("op")"});
  // The waiter notices at its next poll: at most one more sleep. Counting
  // sleeps, not fake time, keeps a descheduled test thread from failing it.
  auto sleeps_before = clock_->sleeps();
  ASSERT_TRUE(registry_.resume_operation("op"));
  // False tells the worker to carry on after a resume; true, as below, means that the operation
  // was cancelled.
  EXPECT_FALSE(tx::test::get_within(waiting, "the pause wait to end"));
  EXPECT_LE(clock_->sleeps() - sleeps_before, 1);

  ASSERT_TRUE(registry_.pause_operation("op"));
  auto cancelled = std::async(std::launch::async,
                              [&] { return emit_operation_paused_ack(control, app(), "op"); });
  // Waiting for the second acknowledgement makes sure that the worker is inside its pause before
  // the cancel arrives.
  ASSERT_TRUE(eventually([&] { return payloads("operation-paused-ack").size() == 2; }));
  sleeps_before = clock_->sleeps();
  registry_.cancel_operation_tree("op");
  EXPECT_TRUE(tx::test::get_within(cancelled, "the cancelled pause wait to end"));
  EXPECT_LE(clock_->sleeps() - sleeps_before, 1);
  EXPECT_EQ(payloads("operation-paused-ack").size(), 2u);
  EXPECT_TRUE(emit_operation_paused_ack(control, app(), "op"));  // cancelled: at once
}

}  // namespace
}  // namespace tx::operations::test
