// The timed steps of a delete's preparation on a clock the test moves: which
// stage changes and records reach the sink, when a cancel stops a step, and
// how the log stays bounded however often a step repeats.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fileops/delete_preparation.h"
#include "json/json.h"
#include "operations/operations_fixture.h"

namespace tx::fileops {
namespace {

using namespace std::chrono_literals;
using operations::OperationControl;
using operations::test::FakeClock;
using Step = DeletePreparationStep;

// What the sink was given, split by kind: the order within `stages` and within `records` is kept,
// the order between the two is not.
struct Recorded {
  std::vector<DeletePreparationStageReport> stages;
  std::vector<json::Value> records;

  std::vector<json::Value> of(std::string_view event) const {
    std::vector<json::Value> found;
    for (const auto& record : records)
      if (record.at("event") == event) found.push_back(record);
    return found;
  }
};

class TraceTest : public ::testing::Test {
 protected:
  // The returned function holds `this`, and a trace may still call it from its destructor, so a
  // trace must end before the fixture does. The traces here are locals of the test bodies, which
  // guarantees that.
  DeletePreparationSink sink() {
    return [this](const DeletePreparationEvent& event) {
      if (const auto* stage = std::get_if<DeletePreparationStageReport>(&event)) {
        seen_.stages.push_back(*stage);
      } else {
        seen_.records.push_back(std::get<json::Value>(event));
      }
    };
  }
  // A work that takes `took` on the fake clock and answers `value`.
  auto taking(Clock::duration took, int value = 7) {
    // The clock moves inside the work and nowhere else in a step, so a step's measured duration is
    // exactly `took`, with no real waiting.
    return [this, took, value]() -> Result<int> {
      clock_.advance(took);
      return value;
    };
  }

  FakeClock clock_;
  OperationControl control_;
  Recorded seen_;
};

TEST_F(TraceTest, CancelledBeforeTheFirstStepRunsNothingAndSummarisesEmpty) {
  control_.cancel();
  bool ran = false;
  {
    DeletePreparationTrace trace(control_, sink(), clock_);
    // Time passes before any step is asked for, so the 42 in both records can only be counted from
    // the trace's creation.
    clock_.advance(42ms);
    const auto outcome = run_delete_preparation_step(&trace, Step::Counting, [&]() -> Result<int> {
      ran = true;
      return 1;
    });
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(is_preparation_cancelled(outcome.error()));
    EXPECT_TRUE(record_cancel_observed(trace));  // a second check writes nothing more
  }  // the trace's end writes the summary
  EXPECT_FALSE(ran);
  EXPECT_TRUE(seen_.stages.empty());
  ASSERT_EQ(seen_.records.size(), 2u);
  // No step had begun, hence the null stage; compare the cancel during a running step further
  // down, which names its stage.
  EXPECT_EQ(json::to_text(seen_.records[0]),
            R"({"elapsedMs":42,"event":"cancel_observed","stage":null})");
  EXPECT_EQ(json::to_text(seen_.records[1]),
            R"({"cancelled":true,"elapsedMs":42,"event":"summary","timings":{}})");
}

TEST_F(TraceTest, StageChangesCarryTheWalkTotalsAndRepeatOnlyOnChange) {
  DeletePreparationTrace trace(control_, sink(), clock_);
  ASSERT_TRUE(run_delete_preparation_step(&trace, Step::Counting, taking(3ms)));
  // The totals are known only once counting is done, so the first report carries 0 and 0 and the
  // later ones 12 and 3400.
  trace.set_totals(12, 3400);
  // Several steps share one stage: the first three all belong to "delete_checking_recycle" and the
  // last three to "delete_preparing_windows". With the counting before them, seven steps therefore
  // give just three reports.
  for (const Step step : {Step::VolumeIdentity, Step::RecyclePolicy, Step::VolumeIdentity,
                          Step::ShellActivation, Step::ShellQueue, Step::PermanentPlan})
    ASSERT_TRUE(run_delete_preparation_step(&trace, step, taking(1ms)));
  const std::vector<DeletePreparationStageReport> expected = {
      {"delete_counting", 0, 0},
      {"delete_checking_recycle", 12, 3400},
      {"delete_preparing_windows", 12, 3400},
  };
  EXPECT_EQ(seen_.stages, expected);
  EXPECT_EQ(trace.current_stage(), "delete_preparing_windows");
}

// Five steps run 100 times at 3 ms each: 300 ms per step and 5 * 300 = 1500 ms in all. The 500
// runs leave five starts and five finishes, while the summary's timings still count every run.
TEST_F(TraceTest, ManyQuickRunsLogOneStartAndOneFinishPerStep) {
  constexpr Step kShellSteps[] = {Step::ShellActivation, Step::ShellSetup, Step::ShellAdvice,
                                  Step::ShellBinding, Step::ShellQueue};
  {
    DeletePreparationTrace trace(control_, sink(), clock_);
    for (int item = 0; item < 100; ++item)
      for (const Step step : kShellSteps)
        ASSERT_EQ(run_delete_preparation_step(&trace, step, taking(3ms)).value(), 7);
    record_delete_preparation_summary(trace);
  }  // an explicit summary is not written again at the end
  EXPECT_EQ(seen_.of("step_started").size(), 5u);
  EXPECT_EQ(seen_.of("step_finished").size(), 5u);
  const auto summaries = seen_.of("summary");
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].at("elapsedMs"), 1500);
  EXPECT_EQ(summaries[0].at("cancelled"), false);
  for (const Step step : kShellSteps) {
    EXPECT_EQ(json::to_text(summaries[0].at("timings").at(std::string(step_wire_name(step)))),
              R"({"calls":100,"maxMs":3,"totalMs":300})");
  }
}

// Later runs of a step are logged only when slow, and at most eight times
// per delete whichever steps they belong to.
TEST_F(TraceTest, SlowRepeatsAreLoggedUpToEight) {
  // One row: both steps run once for 1 ms, then `repeats` further runs of length `repeat` follow.
  struct Case {
    Clock::duration repeat;
    int repeats;
    std::size_t finishes;  // "step_finished" records in all, two of them first runs
  };
  // The two first runs are logged whatever they take. One repeat of 500 ms is slow enough, 2 + 1 =
  // 3; one of 499 ms is not, so 2 remain. Durations are cut to whole milliseconds before the
  // comparison, so 499.999 ms counts as 499. Ten repeats of 600 ms are all slow, but only eight
  // are logged: 2 + 8 = 10.
  const Case cases[] = {
      {500ms, 1, 3},
      {499ms, 1, 2},
      {std::chrono::microseconds(499'999), 1, 2},  // 499 whole milliseconds
      {600ms, 10, 10},
  };
  for (const Case& c : cases) {
    // The fixture is shared by all rows, so the records of the row before must go; the clock may
    // run on, since each row makes a new trace.
    seen_ = {};
    {
      DeletePreparationTrace trace(control_, sink(), clock_);
      ASSERT_TRUE(run_delete_preparation_step(&trace, Step::ShellBinding, taking(1ms)));
      ASSERT_TRUE(run_delete_preparation_step(&trace, Step::ShellQueue, taking(1ms)));
      for (int run = 0; run < c.repeats; ++run) {
        // The repeats alternate between two steps, five each in the last row. A limit of eight
        // kept for each step would let all ten through and give 12 finishes instead of 10.
        const Step step = run % 2 == 0 ? Step::ShellBinding : Step::ShellQueue;
        ASSERT_TRUE(run_delete_preparation_step(&trace, step, taking(c.repeat)));
      }
    }
    const auto finishes = seen_.of("step_finished");
    EXPECT_EQ(finishes.size(), c.finishes) << c.repeat.count();
    // Only the 500 ms row gets here, and its last finish is the repeat, since both first runs were
    // logged before it.
    if (c.repeats == 1 && finishes.size() == 3) {
      EXPECT_EQ(finishes.back().at("durationMs"), 500);
    }
  }
}

TEST_F(TraceTest, AFailedStepIsLoggedAndItsErrorComesBackUnchanged) {
  DeletePreparationTrace trace(control_, sink(), clock_);
  const auto outcome =
      run_delete_preparation_step(&trace, Step::VolumeIdentity, [&]() -> Result<int> {
        clock_.advance(20ms);
        return fail_text(ErrorKind::NotFound, "Recycle Bin root is unavailable for /x");
      });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "Recycle Bin root is unavailable for /x");
  const auto finishes = seen_.of("step_finished");
  ASSERT_EQ(finishes.size(), 1u);
  // The whole record is compared, so it also shows that the error's text, with the path in it, is
  // not written to the log.
  EXPECT_EQ(json::to_text(finishes[0]),
            R"({"cancelled":false,"durationMs":20,"event":"step_finished","failed":true,)"
            R"("step":"volume_identity"})");
}

TEST_F(TraceTest, ACancelDuringTheWorkDropsItsGoodResult) {
  DeletePreparationTrace trace(control_, sink(), clock_);
  // The work itself succeeds with 5. The cancel is noticed after it returns, so a caller never
  // goes on with a result obtained while the user was cancelling.
  const auto outcome = run_delete_preparation_step(&trace, Step::ShellActivation, [&]() -> Result<int> {
    clock_.advance(10ms);
    control_.cancel();
    return 5;
  });
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(is_preparation_cancelled(outcome.error()));
  // "cancelled" and "failed" are separate: the work returned no error, so only the first is true.
  // The step still gets its finish record with the 10 ms it took.
  EXPECT_EQ(json::to_text(seen_.of("step_finished").at(0)),
            R"({"cancelled":true,"durationMs":10,"event":"step_finished","failed":false,)"
            R"("step":"shell_activation"})");
  EXPECT_EQ(json::to_text(seen_.of("cancel_observed").at(0)),
            R"({"elapsedMs":10,"event":"cancel_observed","stage":"delete_preparing_windows"})");
  // The next step does not start and nothing more is recorded for the cancel.
  EXPECT_FALSE(run_delete_preparation_step(&trace, Step::ShellSetup, taking(1ms)));
  EXPECT_EQ(seen_.of("cancel_observed").size(), 1u);
  EXPECT_EQ(seen_.of("step_started").size(), 1u);
}

// The trace is what links a step to the operation's control; with a null trace the cancel set here
// is not looked at and the work's own result comes back.
TEST_F(TraceTest, WithoutATraceTheWorkJustRuns) {
  control_.cancel();
  const auto outcome = run_delete_preparation_step(nullptr, Step::ShellQueue, taking(1ms, 3));
  EXPECT_EQ(outcome.value(), 3);
}

}  // namespace
}  // namespace tx::fileops
