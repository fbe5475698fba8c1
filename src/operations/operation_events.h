// The events an operation sends to every window: "op-start", "op-phase",
// "op-progress", "op-complete" and "operation-paused-ack" ("op-prompt" is
// raised by OperationRegistry::request_operation_prompt). Workers call the
// progress emitters for every item or chunk; the registry's throttle lets at
// most one "op-progress" per operation through every 80 ms, and nothing
// after the operation completed. A failure to deliver an event is dropped
// and the caller goes on.
//
// The throttle and rebase tables belong to the application's registry; an
// application without one sends every report as it comes.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "operations/control_table.h"
#include "operations/operation_event_records.h"
#include "operations/operation_types.h"
#include "operations/progress_throttle.h"
#include "records/file_operation_records.h"

namespace tx::core {
class App;
}

namespace tx::operations {

class OperationRegistry;

inline constexpr std::string_view kOpStartEvent = "op-start";
inline constexpr std::string_view kOpPhaseEvent = "op-phase";
inline constexpr std::string_view kOpProgressEvent = "op-progress";
inline constexpr std::string_view kOpPromptEvent = "op-prompt";
inline constexpr std::string_view kOpCompleteEvent = "op-complete";
inline constexpr std::string_view kPausedAckEvent = "operation-paused-ack";

inline constexpr Clock::duration kPausePollStep = std::chrono::milliseconds(100);

// Once, when a registered operation begins: marks its record started (and
// mutating for the words that change files), reopens its throttle entry and
// sends "op-start". Also for an id that is not registered.
void emit_operation_start(core::App& app, std::string_view op_id, std::string_view operation,
                          std::uint64_t files_total, std::uint64_t bytes_total);

// "op-phase", unless the operation completed or already reported the phase.
void emit_operation_phase(core::App& app, std::string_view op_id, std::string_view operation,
                          OperationPhase phase);

// The progress emitters. Phase executing unless named; only the first two
// apply the operation's rebase, only the "now" form and a forced analysis
// report pass the 80 ms throttle.
void emit_operation_progress(core::App& app, std::string_view op_id, std::string_view operation,
                             std::string_view current_file, ProgressCounts counts);
void emit_operation_file_progress(core::App& app, std::string_view op_id,
                                  std::string_view operation, std::string_view current_file,
                                  ProgressCounts counts, std::uint64_t current_file_bytes_copied,
                                  std::uint64_t current_file_bytes_total);
void emit_operation_progress_with_mode(core::App& app, std::string_view op_id,
                                       std::string_view operation, OperationPhase phase,
                                       std::string_view current_file, ProgressCounts counts);
// The delete preparation's named steps: operation "delete", phase preparing,
// nothing done yet, always sent while the operation is open.
void emit_operation_progress_now(core::App& app, std::string_view op_id, std::string_view stage,
                                 std::uint64_t files_total, std::uint64_t bytes_total);
void emit_search_progress(core::App& app, std::string_view op_id, std::string_view operation,
                          std::string_view current_file, ProgressCounts counts,
                          std::uint64_t items_found);
void emit_analysis_progress(core::App& app, std::string_view op_id, std::string_view operation,
                            std::string_view stage, std::string_view current_file,
                            ProgressCounts counts, std::uint64_t current_file_bytes_copied,
                            std::uint64_t current_file_bytes_total, bool force);

// A composite operation's step reports as part of the whole: the label
// replaces the operation word, the bases are added to the step's counts.
void set_progress_rebase(core::App& app, std::string_view op_id, ProgressRebase rebase);
void clear_progress_rebase(core::App& app, std::string_view op_id);

// Ends the operation's reporting: closes its throttle entry, clears its
// rebase, writes "operation_terminal" and sends "op-complete" with what it
// was given. A second completion does nothing. Does not unregister.
void complete_operation(core::App& app, OpCompletePayload completion);

// The common end of the file commands: "op-phase" finalizing, the
// completion from the result, and the unregistration of the id, which also
// happens when a step before it ends abnormally. Hands the result back.
Result<records::FileOperationOutcome> finish_registered_operation(
    OperationRegistry& registry, std::string_view op_id, core::App& app, std::string_view operation,
    Result<records::FileOperationOutcome> result);

// The pause point between items: while paused, sends "operation-paused-ack"
// once and polls every 100 ms. True when the operation is cancelled.
bool emit_operation_paused_ack(const OperationControl& control, core::App& app,
                               std::string_view op_id);
// The same with the clock whose steps it sleeps.
bool wait_at_pause_point(const OperationControl& control, core::App& app, std::string_view op_id,
                         const Clock& clock);

// Sends an event to every window; a failure to deliver it is dropped.
void broadcast_event_text(core::App& app, std::string_view event, std::string payload_json);
template <class T>
void broadcast_operation_event(core::App& app, std::string_view event, const T& payload) {
  std::string text;
  try {
    text = json::to_text(payload);
  } catch (const std::exception&) {
    return;
  }
  broadcast_event_text(app, event, std::move(text));
}

}  // namespace tx::operations
