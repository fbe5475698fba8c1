// Provider operations through their commands: begin and finish with their
// events and records, checkpoints under pause, cancel and the throttle, the
// page hook that ends a gone page's operations, and the local delete through
// the real engine.
#include "operations/provider_operations.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "operations/operations_fixture.h"
#include "test_support/wait_deadline.h"

namespace tx::operations::test {
namespace {

namespace fs = std::filesystem;

// Drives provider operations by command name and compares each reply as text, "ok" plus a JSON
// value or "err" plus a message. A test begins an id, sends checkpoints for it and finishes it,
// then looks at what that left in three places: the recorded events, the shared registry and the
// set of active providers. The order matters, because checkpoint, finish and the local delete are
// refused for an id that is not active. Time for the progress throttle comes from a clock the
// tests advance by hand, while waits for other threads use real time.
class ProviderOperationsTest : public ::testing::Test, public OperationsWorld {
 protected:
  // The reference is to the app's own managed instance, so is_active() shows what the commands
  // did. OperationsWorld is a base class and therefore built before this member, which is why
  // app() can be called here.
  ProviderOperationsTest() : providers_(app().states().manage<ProviderOperations>()) {}

  std::string begin(const std::string& id, const std::string& operation = "copy",
                    std::uint64_t files = 3) {
    return run("begin_provider_operation",
               {{"opId", id}, {"operation", operation}, {"filesTotal", files}});
  }
  // Reports "copy" and a total of 3 whatever begin() was given; only the id and the count of files
  // done vary.
  std::string checkpoint(const std::string& id, std::uint64_t done = 1) {
    return run("checkpoint_provider_operation", {{"opId", id},
                                                 {"operation", "copy"},
                                                 {"currentItem", "item"},
                                                 {"filesProcessed", done},
                                                 {"filesTotal", 3}});
  }
  // Success is the inverse of cancelled, and the operation is "copy" even for an id begun as
  // something else, which BeginToFinish relies on.
  std::string finish(const std::string& id, bool cancelled = false) {
    return run("finish_provider_operation", {{"opId", id},
                                             {"operation", "copy"},
                                             {"success", !cancelled},
                                             {"filesProcessed", 2},
                                             {"filesFailed", 0},
                                             {"partialSuccess", false},
                                             {"userCancelled", cancelled}});
  }
  // A checkpoint of a paused operation blocks its caller, so it runs on a thread of its own. Keep
  // the returned future: one made by std::async waits in its destructor, so dropping it would make
  // this call block too.
  std::future<std::string> checkpoint_later(const std::string& id) {
    return std::async(std::launch::async, [this, id] { return checkpoint(id); });
  }

  ProviderOperations& providers_;
};

TEST_F(ProviderOperationsTest, BeginRefusalsLeaveNothingBehind) {
  // Operation words are matched exactly: "Copy" fails for its capital although "copy" is accepted.
  for (const std::string word : {"Copy", "duplicate", ""}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(begin("prov-1", word), "err Invalid provider operation");
  }
  EXPECT_FALSE(registry_.get_operation_control("prov-1"));
  // With nothing admitted the close can start, and from then on a valid begin is refused. The
  // checks after it cover control, active set and admitted count, since a leftover in any of them
  // would outlive the refusal.
  ASSERT_TRUE(registry_.begin_app_close(false));
  EXPECT_EQ(begin("prov-1"), "err Application is closing");
  EXPECT_FALSE(registry_.get_operation_control("prov-1"));
  EXPECT_FALSE(providers_.is_active("prov-1"));
  EXPECT_EQ(registry_.admitted_count(), 0U);
  // The close has to be withdrawn first, so that the next refusal can be put down to renderer
  // recovery alone.
  registry_.abandon_app_close();
  registry_.set_renderer_recovery(true);
  EXPECT_EQ(begin("prov-1"), "err Operation cannot begin while renderer recovery is in progress");
  EXPECT_FALSE(registry_.get_operation_control("prov-1"));
  registry_.set_renderer_recovery(false);
  // Covers all five attempts above: three bad words, one during the close and one during recovery.
  EXPECT_TRUE(payloads("op-start").empty());
}

TEST_F(ProviderOperationsTest, BeginToFinish) {
  EXPECT_EQ(finish("prov-1"), "err Provider operation is no longer active");
  ASSERT_EQ(begin("prov-1", "mkdir", 7), "ok null");
  // The repeat names another operation and file count, yet the single op-start below still shows
  // mkdir and 7, so a refused begin neither announces itself nor alters the first.
  EXPECT_EQ(begin("prov-1"), "err Provider operation already active");
  EXPECT_EQ(payloads("op-start"),
            std::vector<std::string>{
                R"({"op_id":"prov-1","operation":"mkdir","files_total":7,"bytes_total":0,"phase":"preparing"})"});
  EXPECT_TRUE(registry_.app_close_status());
  EXPECT_EQ(registry_.admitted_count(), 1U);
  // An active provider operation holds the app open: the commit fails with a code of its own
  // instead of dropping the work.
  const auto committed = registry_.commit_app_close();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().text(), "CLOSE_OPERATIONS_ACTIVE");

  // Begun as "mkdir" but finished as "copy": op-complete below carries the word given to finish,
  // and its files_count of 2 is the filesProcessed sent there.
  ASSERT_EQ(finish("prov-1", /*cancelled=*/true), "ok null");
  // The second finish must fail without a trace, hence exactly one op-complete and one terminal
  // health line below.
  EXPECT_EQ(finish("prov-1"), "err Provider operation is no longer active");
  EXPECT_EQ(payloads("op-complete"),
            std::vector<std::string>{
                R"({"op_id":"prov-1","operation":"copy","success":false,"files_count":2,"files_failed":0,)"
                R"("partial_success":false,"error":null,"user_cancelled":true})"});
  EXPECT_EQ(health_lines("operation_terminal").size(), 1U);
  EXPECT_TRUE(payloads("op-phase").empty());
  EXPECT_FALSE(registry_.get_operation_control("prov-1"));
  EXPECT_EQ(registry_.admitted_count(), 0U);
  EXPECT_FALSE(registry_.app_close_status());
  EXPECT_EQ(begin("prov-1"), "ok null");  // finished ids can begin again
}

TEST_F(ProviderOperationsTest, CheckpointsReportThrottledProgress) {
  EXPECT_EQ(checkpoint("prov-1"), "err Provider operation is no longer active");
  ASSERT_EQ(begin("prov-1"), "ok null");
  EXPECT_EQ(checkpoint("prov-1", 1), "ok null");
  clock_->advance(10ms);
  // A throttled checkpoint still answers ok; just the event is held back. This one comes 10 ms
  // after the first report and adds none.
  EXPECT_EQ(checkpoint("prov-1", 2), "ok null");
  EXPECT_EQ(payloads("op-progress").size(), 1U);
  // Now 90 ms have passed since the reported checkpoint (10 + 80), enough for a second event. It
  // carries the newest count, 3, and the held-back 2 is not sent later.
  clock_->advance(80ms);
  EXPECT_EQ(checkpoint("prov-1", 3), "ok null");
  const auto progress = payloads("op-progress");
  ASSERT_EQ(progress.size(), 2U);
  const json::Value last = json::Value::parse(progress.back());
  EXPECT_EQ(last.at("files_completed"), 3);
  EXPECT_EQ(last.at("current_file"), "item");
  EXPECT_EQ(last.at("bytes_copied"), 0);
  EXPECT_EQ(last.at("bytes_total"), 0);
  ASSERT_EQ(finish("prov-1"), "ok null");
  EXPECT_EQ(checkpoint("prov-1"), "err Provider operation is no longer active");
}

TEST_F(ProviderOperationsTest, PausedCheckpointsWaitForResumeOrCancel) {
  ASSERT_EQ(begin("prov-1"), "ok null");
  ASSERT_EQ(run("pause_operation", {{"opId", "prov-1"}}), "ok true");
  auto resumed = checkpoint_later("prov-1");
  // The acknowledgement shows that the other thread has reached the pause. Without this wait, the
  // timeout check below could pass merely because the thread had not started.
  ASSERT_TRUE(eventually([&] { return payloads("operation-paused-ack").size() == 1; }));
  EXPECT_EQ(resumed.wait_for(20ms), std::future_status::timeout);
  ASSERT_EQ(run("resume_operation", {{"opId", "prov-1"}}), "ok true");
  EXPECT_EQ(tx::test::get_within(resumed, "the resumed checkpoint"), "ok null");
  // The checkpoint reports its progress once released, so the pause delays the event but does not
  // lose it.
  EXPECT_EQ(payloads("op-progress").size(), 1U);

  ASSERT_EQ(run("pause_operation", {{"opId", "prov-1"}}), "ok true");
  auto cancelled = checkpoint_later("prov-1");
  // Acknowledgements add up over the test: one from the first pause, one from this.
  ASSERT_TRUE(eventually([&] { return payloads("operation-paused-ack").size() == 2; }));
  ASSERT_EQ(run("cancel_operation", {{"opId", "prov-1"}}), "ok true");
  EXPECT_EQ(tx::test::get_within(cancelled, "the cancelled checkpoint"), "err Operation cancelled");
  // Moves well past the throttle interval, so that the missing progress event below is due to the
  // cancel and not to the throttle.
  clock_->advance(1s);
  // Cancelling is lasting: later checkpoints fail at once, without a new pause.
  EXPECT_EQ(checkpoint("prov-1"), "err Operation cancelled");
  EXPECT_EQ(payloads("op-progress").size(), 1U);
  EXPECT_TRUE(providers_.is_active("prov-1"));  // until the page finishes it
  EXPECT_EQ(finish("prov-1", true), "ok null");
}

// Two operations in different states, one with a checkpoint blocked in a pause and one idle, must
// both be ended by the same call.
TEST_F(ProviderOperationsTest, ANewPageEndsWhatTheOldOneBegan) {
  ASSERT_EQ(begin("prov-1", "move"), "ok null");
  ASSERT_EQ(begin("prov-2"), "ok null");
  ASSERT_EQ(run("pause_operation", {{"opId", "prov-1"}}), "ok true");
  auto paused = checkpoint_later("prov-1");
  ASSERT_TRUE(eventually([&] { return payloads("operation-paused-ack").size() == 1; }));

  // Has to wake the blocked checkpoint as well as drop the records, or the waiting thread would
  // stay in its pause with no page left to resume it.
  end_provider_operations_of_old_page(app());
  EXPECT_EQ(tx::test::get_within(paused, "the paused checkpoint to end"), "err Operation cancelled");
  const auto completions = payloads("op-complete");
  ASSERT_EQ(completions.size(), 2U);
  for (const std::string& completion : completions) {
    const json::Value payload = json::Value::parse(completion);
    EXPECT_EQ(payload.at("user_cancelled"), true);
    EXPECT_EQ(payload.at("success"), false);
  }
  EXPECT_EQ(health_lines("operation_terminal").size(), 2U);
  EXPECT_FALSE(registry_.get_operation_control("prov-1"));
  EXPECT_EQ(registry_.admitted_count(), 0U);
  EXPECT_FALSE(registry_.app_close_status());
  // A finish that arrives late for an ended operation is refused, so it cannot produce a third
  // op-complete.
  EXPECT_EQ(finish("prov-2"), "err Provider operation is no longer active");
}

TEST_F(ProviderOperationsTest, LocalSourcesDeletedThroughTheEngine) {
  tx::test::TempDir files;
  const fs::path first = files.path() / "first";
  const fs::path folder = files.path() / "folder";
  std::ofstream(first) << "1";
  fs::create_directories(folder / "inner");
  std::ofstream(folder / "inner" / "x") << "x";
  const json::Value sources = {first.string(), folder.string()};
  const auto remove = [&](const std::string& id, json::Value given) {
    return run("delete_provider_local_sources",
               {{"opId", id}, {"sources", std::move(given)}, {"permanent", true}});
  };

  EXPECT_EQ(remove("prov-1", sources), "err Provider operation is no longer active");
  ASSERT_EQ(begin("prov-1", "move"), "ok null");
  // The path leads to the existing file "first", yet it is refused for containing a ".." entry;
  // the spelling counts, not the target.
  EXPECT_EQ(remove("prov-1", {(folder / ".." / "first").string()}),
            "err Parent-directory navigation entries cannot be used in file operations");
  // This id has a control in the registry but was not begun as a provider operation, which shows
  // that a control alone does not permit the delete.
  ASSERT_TRUE(registry_.register_operation_control("native-1"));
  EXPECT_EQ(remove("native-1", sources), "err Provider operation is no longer active");
  // Each of the three refusals has to come before anything is deleted.
  EXPECT_TRUE(fs::exists(first));

  const std::string outcome = remove("prov-1", sources);
  ASSERT_TRUE(outcome.starts_with("ok ")) << outcome;
  const json::Value reply = json::Value::parse(outcome.substr(3));
  EXPECT_EQ(reply.at("success"), true) << outcome;
  EXPECT_EQ(reply.at("files_failed"), 0);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(folder));
  // The delete is one step inside the operation: it neither ends it nor sends op-complete, which
  // is left to finish.
  EXPECT_TRUE(providers_.is_active("prov-1"));
  EXPECT_TRUE(payloads("op-complete").empty());

  ASSERT_EQ(run("cancel_operation", {{"opId", "prov-1"}}), "ok true");
  // The earlier delete removed this file, so it is written again to show that a cancelled delete
  // leaves it in place.
  std::ofstream(first) << "1";
  // Cancellation comes back as an "ok" reply with user_cancelled set, not as "err"; substr(3)
  // drops the "ok " before parsing.
  const json::Value cancelled = json::Value::parse(remove("prov-1", {first.string()}).substr(3));
  EXPECT_EQ(cancelled.at("user_cancelled"), true);
  EXPECT_EQ(cancelled.at("message"), "Operation cancelled by user");
  EXPECT_TRUE(fs::exists(first));
  EXPECT_EQ(finish("prov-1", true), "ok null");
}

TEST_F(ProviderOperationsTest, AClaimedQueueEntryRunsAsAProviderOperation) {
  ASSERT_TRUE(registry_.enqueue_operation("queued-1", json::Value::object()));
  // Being queued is not enough: the entry must be claimed before its id can begin.
  EXPECT_EQ(begin("queued-1"), "err Queued operation has not been admitted or was cancelled");
  ASSERT_TRUE(registry_.claim_queued_operation("queued-1"));
  ASSERT_EQ(begin("queued-1"), "ok null");
  ASSERT_EQ(finish("queued-1"), "ok null");
  // Finishing the provider operation leaves the claimed queue entry standing; it needs this second
  // call, after which nothing holds up a close.
  EXPECT_EQ(run("queue_finish_operation", {{"id", "queued-1"}}), "ok true");
  EXPECT_FALSE(registry_.app_close_status());
}

TEST_F(ProviderOperationsTest, SixteenBeginsOfOneId) {
  std::vector<std::future<std::string>> begins;
  for (int index = 0; index < 16; ++index) {
    // Each begin gets its own thread, so the check for an active id and its insertion have to act
    // as one step.
    begins.push_back(std::async(std::launch::async, [this] { return begin("same-id"); }));
  }
  int succeeded = 0;
  for (auto& answer : begins) {
    const std::string text = tx::test::get_within(answer, "a begin's answer");
    if (text == "ok null") {
      ++succeeded;
    } else {
      // The fifteen losers must all see this error; any other text would mean that a begin was
      // caught halfway.
      EXPECT_EQ(text, "err Provider operation already active");
    }
  }
  EXPECT_EQ(succeeded, 1);
  EXPECT_EQ(payloads("op-start").size(), 1U);
  EXPECT_EQ(registry_.admitted_count(), 1U);
}

}  // namespace
}  // namespace tx::operations::test
