/*
 * Times the steps of a delete and turns them into events for one sink: stage changes and JSON
 * records. A step passes through `begin_step`, its work and `finish_step`; the first announces
 * stage and start, the last adds the duration to `timings_`. That map also decides what gets
 * written, since a step name without an entry counts as not yet run. Both halves read the shared
 * cancel flag through `record_cancel_observed`, and the destructor sends the summary if nothing
 * has sent it before.
 */
#include "fileops/delete_preparation.h"

#include <array>
#include <exception>
#include <limits>
#include <utility>

#include "json/conversions.h"

namespace tx::fileops {
namespace {

struct StepFacts {
  std::string_view wire_name;
  std::string_view stage;
};

// Indexed by the numeric value of DeletePreparationStep, so the rows must stay in the enum's
// order. The wire names must differ, because they are also the keys of `timings_`.
constexpr std::array<StepFacts, 9> kSteps = {{
    {"counting", kDeleteCountingStage},
    {"volume_identity", kDeleteCheckingRecycleStage},
    {"recycle_policy", kDeleteCheckingRecycleStage},
    {"shell_activation", kDeletePreparingStage},
    {"shell_setup", kDeletePreparingStage},
    {"shell_advice", kDeletePreparingStage},
    {"shell_binding", kDeletePreparingStage},
    {"shell_queue", kDeletePreparingStage},
    {"permanent_plan", kDeletePreparingStage},
}};

// Slow repeats of a step are worth a record of their own; quick ones only
// add to the step's timing.
constexpr std::uint64_t kSlowRepeatMs = 500;
// One budget for the whole trace, not for each step name: eight slow repeats of one step leave
// none for the others.
constexpr std::uint32_t kMaxRepeatRecords = 8;

// Stops at the largest value instead of wrapping: with `a` one below the maximum and `b` 3, only 1
// still fits, so the maximum comes back. The room left is compared first because `a + b` itself
// could overflow.
std::uint64_t add_capped(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                            : a + b;
}

}  // namespace


std::string_view step_wire_name(DeletePreparationStep step) {
  return kSteps[static_cast<std::size_t>(step)].wire_name;
}

std::string_view step_stage(DeletePreparationStep step) {
  return kSteps[static_cast<std::size_t>(step)].stage;
}

Error preparation_cancelled() { return Error::with_text(ErrorKind::Cancelled, "cancelled"); }

bool is_preparation_cancelled(const Error& error) { return error.kind() == ErrorKind::Cancelled; }

// The division takes the duration's ticks as nanoseconds and rounds down: 1,999,999 ticks give 1.
std::uint64_t whole_milliseconds(Clock::duration duration) {
  if (duration.count() <= 0) return 0;
  return static_cast<std::uint64_t>(duration.count()) / 1'000'000;
}

DeletePreparationTrace::DeletePreparationTrace(operations::OperationControl control,
                                               DeletePreparationSink sink, const Clock& clock)
    : control_(std::move(control)), sink_(std::move(sink)), clock_(clock), started_(clock.read()) {}

DeletePreparationTrace::~DeletePreparationTrace() { record_delete_preparation_summary(*this); }

void DeletePreparationTrace::set_totals(std::uint64_t files_total, std::uint64_t bytes_total) {
  files_total_ = files_total;
  bytes_total_ = bytes_total;
}

std::uint64_t DeletePreparationTrace::elapsed_ms() const {
  return whole_milliseconds(clock_.read() - started_);
}

void DeletePreparationTrace::send(const DeletePreparationEvent& event) {
  if (!sink_) return;
  try {
    sink_(event);
  } catch (const std::exception&) {
    // A record the log or the interface could not take is lost, not fatal.
  }
}

// The first check comes before the stage changes, so a cancel found there is recorded under the
// stage that was still running. The second catches a cancel that arrived while the events were
// sent; the step then has a start record but no timing and no finish record.
bool DeletePreparationTrace::begin_step(DeletePreparationStep step) {
  if (record_cancel_observed(*this)) return false;
  const std::string_view stage = step_stage(step);
  if (current_stage_ != stage) {
    current_stage_ = stage;
    send(DeletePreparationStageReport{stage, files_total_, bytes_total_});
  }
  const std::string_view name = step_wire_name(step);
  if (!timings_.contains(name)) {
    send(json::to_json_value(records::StepStartedRecord{.step = std::string(name)}));
  }
  return !record_cancel_observed(*this);
}

// Timing is added before the cancel check, so a run whose result is dropped still counts. A repeat
// of 499 ms changes only the totals, while one of 500 ms also gets a record as long as the budget
// lasts.
bool DeletePreparationTrace::finish_step(DeletePreparationStep step, Clock::duration took,
                                         bool failed) {
  const std::string_view name = step_wire_name(step);
  const std::uint64_t duration_ms = whole_milliseconds(took);
  auto found = timings_.find(name);
  const bool first_run = found == timings_.end();
  if (first_run) found = timings_.emplace(std::string(name), records::StepTiming{}).first;
  records::StepTiming& timing = found->second;
  timing.calls = add_capped(timing.calls, 1);
  timing.total_ms = add_capped(timing.total_ms, duration_ms);
  timing.max_ms = std::max(timing.max_ms, duration_ms);

  const bool cancelled = record_cancel_observed(*this);
  bool write = first_run;
  if (!first_run && duration_ms >= kSlowRepeatMs && repeat_records_ < kMaxRepeatRecords) {
    ++repeat_records_;
    write = true;
  }
  if (write) {
    send(json::to_json_value(records::StepFinishedRecord{.cancelled = cancelled,
                                                         .duration_ms = duration_ms,
                                                         .failed = failed,
                                                         .step = std::string(name)}));
  }
  return cancelled;
}

// Answers the flag's present state on every call but sends a record only the first time. A cancel
// seen before any stage was entered is recorded without a stage.
bool record_cancel_observed(DeletePreparationTrace& trace) {
  const bool cancelled = trace.control_.cancelled().load();
  if (cancelled && !trace.cancel_recorded_) {
    trace.cancel_recorded_ = true;
    records::CancelObservedRecord record{.elapsed_ms = trace.elapsed_ms()};
    if (trace.current_stage_) record.stage = std::string(*trace.current_stage_);
    trace.send(json::to_json_value(record));
  }
  return cancelled;
}

void record_delete_preparation_summary(DeletePreparationTrace& trace) {
  // The flag is set before sending, so the destructor adds no second summary after an explicit
  // call.
  if (std::exchange(trace.summary_written_, true)) return;
  trace.send(json::to_json_value(
      records::PreparationSummaryRecord{.cancelled = trace.control_.cancelled().load(),
                                        .elapsed_ms = trace.elapsed_ms(),
                                        .timings = trace.timings_}));
}

}  // namespace tx::fileops
