// How an engine does its work as a registry operation: the example of
// docs/architecture.md ("Operations"), run end to end.
#include <future>
#include <set>

#include "core/app.h"
#include "core/runtime.h"
#include "operations/registered_operation.h"
#include "operations/operations_fixture.h"
#include "test_support/wait_deadline.h"

namespace tx::operations::test {
namespace {

// A copy that asks about names that already exist at the destination.
Result<records::FileOperationOutcome> copy_items(RegisteredOperation& operation,
                                                 const std::vector<std::string>& items,
                                                 const std::set<std::string>& existing) {
  // Comes before the phase change, and the expected event list below holds that order: op-start,
  // then op-phase.
  operation.start(items.size(), 0);
  operation.enter(OperationPhase::Executing);
  records::FileOperationOutcome outcome;
  for (const std::string& item : items) {
    // Asked once before each item, so a cancel takes effect between items and leaves no item half
    // done.
    if (operation.checkpoint()) {  // waits while paused; true once cancelled
      outcome.user_cancelled = true;
      break;
    }
    if (existing.contains(item)) {
      const PromptAnswer answer = TX_TRY(operation.ask({.item_name = item,
                                                        .error = "Destination already exists",
                                                        .choices = {"replace", "skip", "abort"},
                                                        .prompt_kind = "destination_exists",
                                                        .reason_code = "destination_exists"}));
      if (answer.choice == PromptChoice::Abort) {
        outcome.user_cancelled = true;
        break;
      }
      // A skipped item leaves before the count, so it is not in files_processed. "replace" falls
      // through and is counted like any other item.
      if (answer.choice == PromptChoice::Skip) continue;
    }
    // Raised before the report, so the first event already says 1 of 3.
    ++outcome.files_processed;
    operation.report({.current_file = item, .counts = {outcome.files_processed, items.size(), 0, 0}});
  }
  outcome.success = !outcome.user_cancelled;
  return outcome;
}

// The runtime and the promise are held by reference and must outlive the coroutine. The token is
// taken by value and moved on into the blocking work.
core::Task<void> wait_until_stopped(core::Runtime& runtime, std::stop_token token,
                                    std::promise<bool>& stopped) {
  // Returns only once a stop is requested, so a value in the promise proves that the cancel got
  // through to the work.
  auto work = [](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    return true;
  };
  stopped.set_value(co_await runtime.blocking(std::move(token), std::move(work)));
}

class WorkedExample : public ::testing::Test, public OperationsWorld {};

TEST_F(WorkedExample, AnEngineReportsAsksAndEnds) {
  clock_->make_prompt_waits_need_signal();  // the clock stands still while it asks
  auto admission =
      acquire_operation_admission(registry_, "copy-7", "copy", OperationPhase::Executing);
  ASSERT_TRUE(admission);
  auto operation =
      RegisteredOperation::open(registry_, app(), "copy-7", "copy", std::move(*admission)).value();
  // The copy runs on its own thread because the question blocks it; this thread is the one that
  // answers.
  auto done = std::async(std::launch::async, [&] {
    return copy_items(operation, {"a", "b", "c"}, {"b"});
  });
  // The answer may be sent only when the question is open, since before that there is nothing to
  // respond to.
  wait_until_asked();
  EXPECT_EQ(run("respond_operation_prompt", {{"opId", "copy-7"}, {"choice", "skip"}}), "ok null");
  auto outcome = operation.finish(tx::test::get_within(done, "the worked example's work"));
  ASSERT_TRUE(outcome);
  // "a" and "c" are counted and "b" was skipped, which gives 2.
  EXPECT_EQ(outcome->files_processed, 2u);

  EXPECT_FALSE(registry_.get_operation_control("copy-7"));
  EXPECT_EQ(registry_.admitted_count(), 0u);
  std::vector<std::string> events;
  for (const auto& event : shell().recorded_events()) events.push_back(event.event);
  // "a" gives the one op-progress and "b" the op-prompt. The second op-phase follows the answer,
  // and "c" adds no event of its own.
  EXPECT_EQ(events, (std::vector<std::string>{"op-start", "op-phase", "op-progress", "op-prompt",
                                              "op-phase", "op-complete"}));
  // The report after the question came within 80 ms of the first: dropped.
  EXPECT_EQ(payloads("op-complete").back(),
            R"({"op_id":"copy-7","operation":"copy","success":true,"files_count":2,"files_failed":0,"partial_success":false,"error":null,"user_cancelled":false})");
}

TEST_F(WorkedExample, ACancelReachesBlockingWorkThroughItsStopToken) {
  auto operation = RegisteredOperation::open(registry_, app(), "scan-1", "copy").value();
  std::promise<bool> stopped;
  app().runtime().spawn(wait_until_stopped(app().runtime(), operation.stop_token(), stopped),
                        [](std::exception_ptr) {});
  // The future may be fetched after the work was spawned: a value set earlier stays in the
  // promise's shared state.
  auto result = stopped.get_future();
  // Shows that the work is still going before the cancel. Without this check, work that ended by
  // itself at once would pass too.
  ASSERT_EQ(result.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(run("cancel_operation", {{"opId", "scan-1"}}), "ok true");
  EXPECT_TRUE(tx::test::get_within(result, "the stopped operation's end"));
  EXPECT_TRUE(operation.cancelled());
}

TEST_F(WorkedExample, AnOperationLeftWithoutFinishingIsUnregistered) {
  {
    // The operation goes out of scope without finish, so its destructor has to do the
    // unregistering.
    auto operation = RegisteredOperation::open(registry_, app(), "left", "delete").value();
    EXPECT_TRUE(registry_.get_operation_control("left"));
  }
  EXPECT_FALSE(registry_.get_operation_control("left"));
}

}  // namespace
}  // namespace tx::operations::test
