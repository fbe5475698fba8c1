// The timed preparation of one delete: its named steps, the stage the
// interface is shown while they run, the cancel check between any two of
// them and the diagnostics the health log keeps about them.
//
//   DeletePreparationTrace trace(control, sink, registry.clock());
//   auto tally = run_delete_preparation_step(&trace, DeletePreparationStep::Counting,
//                                            [&] { return enumerate_delete_tree(...); });
//   if (!tally) return ...;   // is_preparation_cancelled(tally.error()) for a cancel
//   trace.set_totals(tally->items_total, tally->bytes_total);
//
// A trace belongs to the one thread that runs the delete. The shell steps
// repeat for every item, so what reaches the log is bounded: one start and
// one finish per step name, at most eight more finishes for slow repeats,
// one cancel record and one summary.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/error.h"
#include "json/value.h"
#include "operations/control_table.h"
#include "operations/operation_types.h"
#include "records/delete_preparation_records.h"

namespace tx::fileops {

using operations::Clock;

inline constexpr std::string_view kDeleteCountingStage = "delete_counting";
inline constexpr std::string_view kDeleteCheckingRecycleStage = "delete_checking_recycle";
inline constexpr std::string_view kDeletePreparingStage = "delete_preparing_windows";

// In the order a delete runs them; the stage follows from the place: the
// first counts, the next two check the Recycle Bin, the rest prepare. The
// wire names of the five "shell_*" steps are kept for our own set-up of
// each item, so the log reads the same whatever does the work.
enum class DeletePreparationStep : std::uint8_t {
  Counting,
  VolumeIdentity,
  RecyclePolicy,
  ShellActivation,
  ShellSetup,
  ShellAdvice,
  ShellBinding,
  ShellQueue,
  PermanentPlan,
};

std::string_view step_wire_name(DeletePreparationStep step);
std::string_view step_stage(DeletePreparationStep step);

// A stage change, with the totals the counting walk found (0 before it ended).
struct DeletePreparationStageReport {
  std::string_view stage;
  std::uint64_t files_total = 0;
  std::uint64_t bytes_total = 0;
  friend bool operator==(const DeletePreparationStageReport&,
                         const DeletePreparationStageReport&) = default;
};

// What the sink receives: a stage change, or one diagnostic record.
using DeletePreparationEvent = std::variant<DeletePreparationStageReport, json::Value>;
using DeletePreparationSink = std::function<void(const DeletePreparationEvent&)>;

// The outcome of a step that did not run, or whose result was dropped,
// because the operation was cancelled.
Error preparation_cancelled();
bool is_preparation_cancelled(const Error& error);

class DeletePreparationTrace;
bool record_cancel_observed(DeletePreparationTrace& trace);
void record_delete_preparation_summary(DeletePreparationTrace& trace);

class DeletePreparationTrace {
 public:
  // Later records count their milliseconds from now, on `clock`.
  DeletePreparationTrace(operations::OperationControl control, DeletePreparationSink sink,
                         const Clock& clock);
  // Writes the summary if the delete has not written it yet, so an early
  // return or an exception still closes the trace in the log.
  ~DeletePreparationTrace();
  DeletePreparationTrace(const DeletePreparationTrace&) = delete;
  DeletePreparationTrace& operator=(const DeletePreparationTrace&) = delete;

  // The counting walk's totals, which every later stage change reports.
  void set_totals(std::uint64_t files_total, std::uint64_t bytes_total);

  std::optional<std::string_view> current_stage() const { return current_stage_; }
  const std::map<std::string, records::StepTiming, std::less<>>& timings() const {
    return timings_;
  }

  // The halves of one step around its work (run_delete_preparation_step).
  // `begin_step` answers false when the work must not run; `finish_step`
  // answers whether the operation was cancelled meanwhile.
  bool begin_step(DeletePreparationStep step);
  Clock::time_point now() const { return clock_.read(); }
  bool finish_step(DeletePreparationStep step, Clock::duration took, bool failed);

 private:
  friend bool record_cancel_observed(DeletePreparationTrace& trace);
  friend void record_delete_preparation_summary(DeletePreparationTrace& trace);

  std::uint64_t elapsed_ms() const;
  // The sink's own failures never change a step's outcome.
  void send(const DeletePreparationEvent& event);

  operations::OperationControl control_;
  DeletePreparationSink sink_;
  const Clock& clock_;
  Clock::time_point started_;
  std::optional<std::string_view> current_stage_;
  std::uint64_t files_total_ = 0;
  std::uint64_t bytes_total_ = 0;
  std::map<std::string, records::StepTiming, std::less<>> timings_;
  std::uint32_t repeat_records_ = 0;
  bool cancel_recorded_ = false;
  bool summary_written_ = false;
};

// Runs one timed step. Without a trace the work just runs. With one, a
// cancel seen before the work means it never starts, and a cancel seen
// right after it drops its result (even a good one); otherwise the work's
// own value or error comes back unchanged. `work` answers a tx::Result; an
// error of kind Cancelled is the work's own cancel, not a failure.
template <class Work>
std::invoke_result_t<Work&> run_delete_preparation_step(DeletePreparationTrace* trace,
                                                        DeletePreparationStep step, Work&& work) {
  if (trace == nullptr) return work();
  if (!trace->begin_step(step)) return fail(preparation_cancelled());
  const Clock::time_point started = trace->now();
  auto outcome = work();
  const bool failed = !outcome.has_value() && !is_preparation_cancelled(outcome.error());
  if (trace->finish_step(step, trace->now() - started, failed)) return fail(preparation_cancelled());
  return outcome;
}

// Whole milliseconds of a duration, 0 for a negative one.
std::uint64_t whole_milliseconds(Clock::duration duration);

}  // namespace tx::fileops
