// The metadata receipt step of the file command frame: run after any engine
// outcome when asked for, skipped for an engine error or without the flag,
// and never seen in the reply.
#include <gtest/gtest.h>

#include <atomic>

#include "core/command.h"
#include "fileops/file_command_frame.h"
#include "operations/operation_registry.h"
#include "test_support/app_fixture.h"

namespace tx::fileops {
namespace file_command_receipt_test {

// What one scenario's engine returns and what its step does; read by the
// handler below, which the frame runs on its own threads.
struct Scenario {
  bool flag = true;
  Result<records::FileOperationOutcome> engine_result = records::FileOperationOutcome{};
  enum class StepEnd { Succeeds, Fails, Throws } step_end = StepEnd::Succeeds;
  // Counted on the frame's threads, hence atomic. The plain fields below are written by the step
  // before the count goes up and read by the test after the command has replied.
  std::atomic<int> step_runs{0};
  std::string seen_op_id;
  FileOperationReceipt seen_receipt;
  bool outcome_seen_success = false;
};
// The command entry takes a plain function, which cannot capture, so the scenario reaches the
// handler through this pointer. It must be set before the entry is run.
Scenario* current_scenario = nullptr;

// Runs the frame with an engine that returns the scenario's result at once and a step that notes
// what it was given.
core::Task<void> run_receipt_frame(core::Call call) {
  Scenario& scenario = *current_scenario;
  FileOperationEngine engine = [&scenario](const std::string&, const operations::OperationControl&) {
    return scenario.engine_result;
  };
  // Everything is noted before the step fails or throws, so the test can check the arguments for
  // those endings too.
  MetadataReceiptStep step = [&scenario](core::App&, const std::string& op_id, const FileOperationReceipt& receipt,
                                         const records::FileOperationOutcome& outcome) -> Result<void> {
    scenario.seen_op_id = op_id;
    scenario.seen_receipt = receipt;
    scenario.outcome_seen_success = outcome.success;
    ++scenario.step_runs;
    if (scenario.step_end == Scenario::StepEnd::Throws) throw std::runtime_error("receipt broke");
    if (scenario.step_end == Scenario::StepEnd::Fails) return fail_text(ErrorKind::Other, "receipt refused");
    return {};
  };
  FileOperationStart start{.kind = FileCommandKind::Move,
                           .op_id = std::string("op-7"),
                           .files_total = 1,
                           .metadata_receipt = scenario.flag,
                           .receipt = {.sources = {"/s/a"}, .destination = "/d"},
                           .receipt_step = step};
  // Awaiting here keeps `start`, `engine` and the step alive in this coroutine until the operation
  // is over.
  co_await run_file_operation(call, start, engine);
}

TEST(FileCommandReceipt, RunsForAnyOutcomeAndNeverChangesTheReply) {
  test::AppFixture fixture;
  fixture.app().states().manage<operations::OperationRegistry>();
  const core::CommandEntry entry{.name = "receipt_frame", .kind = core::CommandKind::Async, .async = &run_receipt_frame};
  // The flags are success, partial, cancelled, in that order: a partial outcome is (true, true,
  // false), as it still counts as a success.
  const auto outcome_reply = [](bool success, bool partial, bool cancelled) {
    return records::FileOperationOutcome{.success = success, .partial_success = partial, .user_cancelled = cancelled};
  };
  // The three outcomes that run the step are paired with its three endings, so a failing or
  // throwing step is seen to leave the reply alone. In the last two rows the step would succeed
  // but must not run: once because the engine failed, once because the flag is off.
  const struct {
    std::string name;
    bool flag;
    Result<records::FileOperationOutcome> engine;
    Scenario::StepEnd step_end;
    int runs;
  } cases[] = {
      {"complete", true, outcome_reply(true, false, false), Scenario::StepEnd::Succeeds, 1},
      {"partial", true, outcome_reply(true, true, false), Scenario::StepEnd::Fails, 1},
      {"cancelled", true, outcome_reply(false, false, true), Scenario::StepEnd::Throws, 1},
      {"engine error", true, fail_text(ErrorKind::Other, "engine broke"), Scenario::StepEnd::Succeeds, 0},
      {"no flag", false, outcome_reply(true, false, false), Scenario::StepEnd::Succeeds, 0},
  };
  for (const auto& c : cases) {
    // A new scenario per row starts the count at 0 and forgets the arguments seen before.
    Scenario scenario{.flag = c.flag, .engine_result = c.engine, .step_end = c.step_end};
    current_scenario = &scenario;
    const auto reply = fixture.run_entry(entry, json::Value::object());
    // Cleared before the scenario goes out of scope, so the pointer never outlives what it points
    // to.
    current_scenario = nullptr;
    EXPECT_EQ(scenario.step_runs, c.runs) << c.name;
    // The expected reply is built from the engine's result alone, so "receipt refused" or "receipt
    // broke" showing up in any form would fail the comparison.
    if (c.engine) {
      EXPECT_EQ(reply, "ok " + json::to_text(*c.engine)) << c.name;
    } else {
      EXPECT_EQ(reply, "err engine broke") << c.name;
    }
    // Only these rows have anything noted, and all of them hold an outcome, which
    // `c.engine->success` relies on.
    if (c.runs == 1) {
      EXPECT_EQ(scenario.seen_op_id, "op-7");
      EXPECT_EQ(scenario.seen_receipt.sources, std::vector<std::string>{"/s/a"});
      EXPECT_EQ(scenario.outcome_seen_success, c.engine->success);
    }
  }
}

}  // namespace file_command_receipt_test
}  // namespace tx::fileops
