// The interface's commands on running operations, called by name.
#include "operations/operations_fixture.h"
#include "test_support/wait_deadline.h"

namespace tx::operations::test {
namespace {

// Calls the interface's commands by name against a fixture registry and checks both the answer
// text and what changed behind it: control flags, prompt slots, health records and sent events.
// Prompt tests follow one order: register the operation, ask on its behalf, wait until the
// question is up, then answer or cancel, and collect the result within a time limit. The cancel
// tests then follow a cancel down through prepared children. Control handles fetched before a
// command show its effect afterwards, since they share the record's flags.
class OperationCommands : public ::testing::Test, public OperationsWorld {
 protected:
  json::Value op(std::string_view id) { return {{"opId", id}}; }
  json::Value answer(std::string_view id, std::string_view choice) {
    return {{"opId", id}, {"choice", choice}};
  }
};

TEST_F(OperationCommands, RegisterOperationMarksTheRecordStarted) {
  EXPECT_EQ(run("register_operation", op("op-1")), "ok null");
  // Registering the same id again is not an error and gives the same answer.
  EXPECT_EQ(run("register_operation", op("op-1")), "ok null");
  const auto control = registry_.get_operation_control("op-1");
  ASSERT_TRUE(control);
  EXPECT_TRUE(control->started().load());
  // The command marks the record started but not running, since no worker has taken it up yet.
  EXPECT_FALSE(control->running().load());
  EXPECT_TRUE(has_slot("op-1"));

  registry_.store_close_state(AppCloseState::Closing);
  EXPECT_EQ(run("register_operation", op("op-2")), "err Application is closing");
  // Both this and the unregister below are needed for the update to begin: it is refused outside
  // Open and while an operation is registered.
  registry_.store_close_state(AppCloseState::Open);
  registry_.unregister_operation("op-1");
  ASSERT_TRUE(registry_.begin_update_install());
  EXPECT_EQ(run("register_operation", op("op-3")), "err UPDATE_OPERATIONS_ACTIVE");
}

TEST_F(OperationCommands, CancelWritesOneRecordPerOperation) {
  EXPECT_EQ(run("cancel_operation", op("nobody")), "ok false");
  EXPECT_TRUE(health_lines().empty());

  ASSERT_EQ(run("register_operation", op("op-1")), "ok null");
  // Paused first, so that the cancel also has to clear the pause. A worker that stayed paused
  // would not get to see the cancelled flag.
  ASSERT_TRUE(registry_.pause_operation("op-1"));
  EXPECT_EQ(run("cancel_operation", op("op-1")), "ok true");
  // A repeated cancel still answers true, because the record exists, but it writes no second
  // health record.
  EXPECT_EQ(run("cancel_operation", op("op-1")), "ok true");
  const auto control = registry_.get_operation_control("op-1");
  EXPECT_TRUE(control->cancelled().load());
  EXPECT_FALSE(control->paused().load());  // a paused worker wakes and sees it
  EXPECT_TRUE(control->stop_token().stop_requested());

  const auto lines = health_lines();
  ASSERT_EQ(lines.size(), 1u);
  // The timestamp varies, so only the text up to it and the closing brace are compared. The id
  // appears as its SHA-256 hex, never in clear.
  const std::string expected_start =
      R"({"details":{"opId":"71a0ef7195df486543f63f0cb1dff83ee245c10fb566219b128a7fa99a8bbbac"},)"
      R"("event":"operation_cancel_requested","timestampMs":)";
  EXPECT_EQ(hash_text_sha256_hex("op-1"),
            "71a0ef7195df486543f63f0cb1dff83ee245c10fb566219b128a7fa99a8bbbac");
  EXPECT_TRUE(lines[0].text.starts_with(expected_start)) << lines[0].text;
  EXPECT_TRUE(lines[0].text.ends_with("}"));
}

TEST_F(OperationCommands, PauseAndResumeAnswerWhetherTheIdHasARecord) {
  EXPECT_EQ(run("pause_operation", op("nobody")), "ok false");
  EXPECT_EQ(run("resume_operation", op("nobody")), "ok false");
  ASSERT_EQ(run("register_operation", op("op-1")), "ok null");
  const auto control = registry_.get_operation_control("op-1");
  EXPECT_EQ(run("pause_operation", op("op-1")), "ok true");
  EXPECT_TRUE(control->paused().load());
  // Pausing a paused operation answers true again: the result tells whether the id has a record,
  // not whether the flag changed.
  EXPECT_EQ(run("pause_operation", op("op-1")), "ok true");
  EXPECT_EQ(run("resume_operation", op("op-1")), "ok true");
  EXPECT_FALSE(control->paused().load());
  EXPECT_TRUE(payloads("operation-paused-ack").empty());  // only a waiting worker acknowledges
}

TEST_F(OperationCommands, AnswersAreTakenOnlyWhenOfferedAndAllowedForTheKind) {
  // An answer passes three checks. The word must be a known choice, exactly as spelled: "Skip" and
  // " skip" fail even though "Skip" was offered. It must be among the offered choices, and it must
  // suit the kind: delete_permanently is taken for recycle_capacity but not for sharing_violation.
  // The last two failures read as a prompt that was not found.
  struct Case {
    std::optional<std::string> kind;
    std::vector<std::string> offered;
    std::string word;
    std::string reply;
    std::optional<PromptChoice> taken;  // what the worker receives
  };
  const std::string collision = "destination_exists";
  const std::string lost = "err Operation prompt not found: op";
  const Case cases[] = {
      {collision, {"replace", "replace_all", "skip", "skip_all", "abort"}, "replace", "ok null",
       PromptChoice::Replace},
      {collision, {"replace", "replace_all", "skip"}, "replace_all", "ok null", PromptChoice::ReplaceAll},
      {"special_destination_exists", {"replace", "skip"}, "replace", lost, std::nullopt},
      {"special_destination_exists", {"replace", "skip"}, "skip", "ok null", PromptChoice::Skip},
      {"recycle_capacity", {"delete_permanently", "skip"}, "delete_permanently", "ok null",
       PromptChoice::DeletePermanently},
      {"recycle_unavailable", {"delete_permanently"}, "delete_permanently", "ok null",
       PromptChoice::DeletePermanently},
      {"sharing_violation", {"delete_permanently", "retry"}, "delete_permanently", lost, std::nullopt},
      {std::nullopt, {"replace", "retry"}, "replace", lost, std::nullopt},
      {std::nullopt, {"retry", "skip_all"}, "retry", "ok null", PromptChoice::Retry},
      {collision, {"skip"}, "skip_all", lost, std::nullopt},
      {collision, {"skip"}, "abort", lost, std::nullopt},
      {collision, {"skip", "abort"}, "abort", "ok null", PromptChoice::Abort},
      {collision, {"skip", "Skip", "later"}, "Skip", "err Unknown prompt choice: Skip", std::nullopt},
      {collision, {"skip", "Skip", "later"}, "later", "err Unknown prompt choice: later", std::nullopt},
      {collision, {"skip"}, " skip", "err Unknown prompt choice:  skip", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word + " offered for " + c.kind.value_or("no kind"));
    OperationsWorld world;
    ASSERT_TRUE(world.registry_.register_operation_control("op"));
    auto asked = world.ask("op", {.operation = "copy", .choices = c.offered, .prompt_kind = c.kind});
    // Without this wait the answer could arrive while the slot is still idle, where a choice other
    // than abort is refused.
    world.wait_until_asked();
    EXPECT_EQ(world.run("respond_operation_prompt", answer("op", c.word)), c.reply);
    // A refused answer leaves the question open, so the worker would go on waiting; the cancel
    // ends it with Abort, which is the value expected below.
    if (!c.taken) world.registry_.cancel_operation_tree("op");  // ends the wait
    const auto got = tx::test::get_within(asked, "the question's answer");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->choice, c.taken.value_or(PromptChoice::Abort));
    EXPECT_EQ(got->renderer_generation, std::nullopt);
    // An accepted abort cancels the operation as well. Other accepted choices, such as replace,
    // leave it running.
    EXPECT_EQ(world.registry_.is_operation_cancelled("op"), !c.taken || c.taken == PromptChoice::Abort);
  }
}

TEST_F(OperationCommands, AnIdleSlotTakesOnlyAnAbortWhichCancels) {
  // Without a record even an abort is refused, since there is nothing to cancel.
  EXPECT_EQ(run("respond_operation_prompt", answer("nobody", "abort")),
            "err Operation prompt not found: nobody");
  ASSERT_EQ(run("register_operation", op("op")), "ok null");
  EXPECT_EQ(run("respond_operation_prompt", answer("op", "skip")),
            "err Operation prompt not found: op");
  EXPECT_FALSE(registry_.is_operation_cancelled("op"));
  // No question is open, yet the abort is accepted and acts as a cancel. The same slot refused
  // "skip" just above and stayed uncancelled.
  EXPECT_EQ(run("respond_operation_prompt", answer("op", "abort")), "ok null");
  EXPECT_TRUE(registry_.is_operation_cancelled("op"));
  // The next prompt of a cancelled operation answers abort without asking.
  auto asked = ask("op", {.operation = "copy", .choices = {"skip"}});
  EXPECT_EQ(tx::test::get_within(asked, "the question's answer")->choice, PromptChoice::Abort);
  // The abort is decided before anything is sent or recorded, so the page never sees this
  // question.
  EXPECT_TRUE(payloads("op-prompt").empty());
  EXPECT_TRUE(health_lines("operation_prompt_requested").empty());
}

TEST_F(OperationCommands, CancellingAParentReachesEveryDescendant) {
  enqueue("parent");
  claim("parent");
  ASSERT_TRUE(registry_.register_operation_control("parent"));
  const OperationControl child = prepare_child("parent", "child");
  // The child acts as a parent in turn, giving a chain of three. A cancel that stopped at direct
  // children would miss this one.
  const OperationControl grandchild = prepare_child("child", "grandchild");
  ASSERT_TRUE(registry_.register_operation_control("child"));
  ASSERT_TRUE(registry_.register_operation_control("grandchild"));
  auto child_asks = ask("child", {.operation = "pack", .choices = {"skip"}});
  auto grandchild_asks = ask("grandchild", {.operation = "pack", .choices = {"skip"}});
  // Both questions must be waiting before the cancel, so that it has to wake each of them.
  wait_until_asked(2);

  EXPECT_EQ(run("cancel_operation", op("parent")), "ok true");
  EXPECT_EQ(tx::test::get_within(child_asks, "the child's question to end")->choice, PromptChoice::Abort);
  EXPECT_EQ(tx::test::get_within(grandchild_asks, "the grandchild's question to end")->choice, PromptChoice::Abort);
  // The two handles are checked through different signals, the cancelled flag here and the stop
  // token below; a cancel sets both.
  EXPECT_TRUE(child.cancelled().load());
  EXPECT_TRUE(grandchild.stop_token().stop_requested());
}

TEST_F(OperationCommands, CancellingAnIdWithoutARecordLeavesItsChildrenAlone) {
  enqueue("parent");
  const OperationControl child = prepare_child("parent", "child");
  // Erases only the control record, straight from the table, and leaves the queue's own state
  // untouched, so the child stays prepared under a parent without a record.
  registry_.with_queue_tables([](ControlTable& controls, OperationQueueState&, PromptSlots&) {
    controls.records.erase("parent");
  });
  // The missing record ends the cancel before it looks for children: the answer is false, the
  // child keeps running and no health record is written.
  EXPECT_EQ(run("cancel_operation", op("parent")), "ok false");
  EXPECT_FALSE(child.cancelled().load());
  EXPECT_TRUE(health_lines().empty());
}

}  // namespace
}  // namespace tx::operations::test
