/*
 * Sends an operation's start, phase, progress and completion events to the windows and keeps its
 * registry state in step. A start marks the control and reopens the throttle; progress passes the
 * throttle, then an optional rebase, before a payload is built; completion closes the throttle,
 * drops the rebase, writes a health record and sends the last event. Without a registry in the
 * app's states the events still go out, unthrottled. finish_registered_operation turns a command's
 * result into that completion and then unregisters the id. The pause wait holds a worker while its
 * paused flag is set and tells it of a cancel.
 */
#include "operations/operation_events.h"

#include <array>
#include <utility>

#include "core/app.h"
#include "core/health_log.h"
#include "operations/operation_health.h"
#include "operations/operation_registry.h"

namespace tx::operations {
namespace {

// The operation words that change files; any other word marks a registered
// operation as not mutating (a search, an analysis).
constexpr std::array<std::string_view, 11> kMutatingWords = {
    "copy", "move", "pack", "sync", "mkdir", "delete", "unpack", "rename", "extract", "duplicate",
    "create_folder"};

// Exact, case-sensitive match: "copy" gives true, "search" false. The answer reaches the session
// end through ControlTable::any_mutating, so work whose word is not listed does not hold the
// session end by its record.
bool is_mutating_word(std::string_view operation) {
  for (std::string_view word : kMutatingWords) {
    if (operation == word) return true;
  }
  return false;
}

OperationRegistry* registry_of(core::App& app) { return app.states().find<OperationRegistry>(); }

// One progress report: the throttle decides first, and only a report that
// passed copies its texts and is sent. `fill` adds the emitter's own keys.
template <class Fill>
void report_progress(core::App& app, std::string_view op_id, std::string_view operation,
                     OperationPhase phase, bool force, bool rebase, ProgressCounts counts,
                     Fill fill) {
  OperationRegistry* registry = registry_of(app);
  if (registry != nullptr &&
      !registry->progress_throttle().should_emit_progress(op_id, phase, force)) {
    return;
  }
  std::optional<std::string> label;
  // Must precede the payload: counts goes in here and is read again below, and a returned label
  // replaces the operation word.
  if (rebase && registry != nullptr) label = registry->progress_rebases().apply(op_id, counts);
  OpProgressPayload payload{
      .op_id = std::string(op_id),
      .operation = label ? std::move(*label) : std::string(operation),
      .files_completed = counts.files_completed,
      .files_total = counts.files_total,
      .bytes_copied = counts.bytes_copied,
      .bytes_total = counts.bytes_total,
      .phase = phase,
  };
  fill(payload);
  broadcast_operation_event(app, kOpProgressEvent, payload);
}

}  // namespace

void broadcast_event_text(core::App& app, std::string_view event, std::string payload_json) {
  try {
    app.shell().emit_json(event, std::move(payload_json), std::nullopt);
  } catch (const std::exception&) {
    // Delivery failures never reach the operation.
  }
}

void emit_operation_start(core::App& app, std::string_view op_id, std::string_view operation,
                          std::uint64_t files_total, std::uint64_t bytes_total) {
  if (OperationRegistry* registry = registry_of(app)) {
    if (const auto control = registry->get_operation_control(op_id)) {
      // Set before the event leaves, so a session end asked from then on sees whether this work
      // changes files.
      control->mutating().store(is_mutating_word(operation));
      control->started().store(true);
    }
    // Done before any report of this run asks the throttle, whose state for the id may stem from
    // an earlier completion.
    registry->progress_throttle().reopen(op_id);
  }
  broadcast_operation_event(app, kOpStartEvent,
                            OpStartPayload{std::string(op_id), std::string(operation), files_total,
                                           bytes_total, OperationPhase::Preparing});
}

void emit_operation_phase(core::App& app, std::string_view op_id, std::string_view operation,
                          OperationPhase phase) {
  OperationRegistry* registry = registry_of(app);
  if (registry != nullptr && !registry->progress_throttle().enter_phase(op_id, phase)) return;
  broadcast_operation_event(app, kOpPhaseEvent,
                            OpPhasePayload{std::string(op_id), std::string(operation), phase});
}

void emit_operation_progress(core::App& app, std::string_view op_id, std::string_view operation,
                             std::string_view current_file, ProgressCounts counts) {
  // The arguments after the phase are force, then rebase: this report can be throttled and takes
  // up a rebase set for the id.
  report_progress(app, op_id, operation, OperationPhase::Executing, false, true, counts,
                  [&](OpProgressPayload& payload) { payload.current_file = current_file; });
}

void emit_operation_file_progress(core::App& app, std::string_view op_id,
                                  std::string_view operation, std::string_view current_file,
                                  ProgressCounts counts, std::uint64_t current_file_bytes_copied,
                                  std::uint64_t current_file_bytes_total) {
  report_progress(app, op_id, operation, OperationPhase::Executing, false, true, counts,
                  [&](OpProgressPayload& payload) {
                    payload.current_file = current_file;
                    payload.current_file_bytes_copied = current_file_bytes_copied;
                    payload.current_file_bytes_total = current_file_bytes_total;
                  });
}

void emit_operation_progress_with_mode(core::App& app, std::string_view op_id,
                                       std::string_view operation, OperationPhase phase,
                                       std::string_view current_file, ProgressCounts counts) {
  // No rebase here: counts and word go out as given, whatever set_progress_rebase holds for the
  // id.
  report_progress(app, op_id, operation, phase, false, false, counts,
                  [&](OpProgressPayload& payload) { payload.current_file = current_file; });
}

void emit_operation_progress_now(core::App& app, std::string_view op_id, std::string_view stage,
                                 std::uint64_t files_total, std::uint64_t bytes_total) {
  // The completed counts stay 0: a call with 120 files and 4096 bytes reports 0 of 120 and 0 of
  // 4096.
  const ProgressCounts counts{.files_total = files_total, .bytes_total = bytes_total};
  report_progress(app, op_id, "delete", OperationPhase::Preparing, true, false, counts,
                  [&](OpProgressPayload& payload) { payload.stage = stage; });
}

void emit_search_progress(core::App& app, std::string_view op_id, std::string_view operation,
                          std::string_view current_file, ProgressCounts counts,
                          std::uint64_t items_found) {
  report_progress(app, op_id, operation, OperationPhase::Executing, false, false, counts,
                  [&](OpProgressPayload& payload) {
                    payload.current_file = current_file;
                    payload.items_found = items_found;
                  });
}

void emit_analysis_progress(core::App& app, std::string_view op_id, std::string_view operation,
                            std::string_view stage, std::string_view current_file,
                            ProgressCounts counts, std::uint64_t current_file_bytes_copied,
                            std::uint64_t current_file_bytes_total, bool force) {
  // Whether to force the report is left to the caller, while the other emitters fix it.
  report_progress(app, op_id, operation, OperationPhase::Executing, force, false, counts,
                  [&](OpProgressPayload& payload) {
                    payload.current_file = current_file;
                    payload.stage = stage;
                    payload.current_file_bytes_copied = current_file_bytes_copied;
                    payload.current_file_bytes_total = current_file_bytes_total;
                  });
}

// Stays in effect for the two file reports that ask for a rebase, until cleared or until
// complete_operation gets past the throttle; without a registry it is dropped.
void set_progress_rebase(core::App& app, std::string_view op_id, ProgressRebase rebase) {
  if (OperationRegistry* registry = registry_of(app)) {
    registry->progress_rebases().set(op_id, std::move(rebase));
  }
}

void clear_progress_rebase(core::App& app, std::string_view op_id) {
  if (OperationRegistry* registry = registry_of(app)) registry->progress_rebases().clear(op_id);
}

void complete_operation(core::App& app, OpCompletePayload completion) {
  if (OperationRegistry* registry = registry_of(app)) {
    // The throttle's close is the gate for the end: a false skips the rebase clearing, the health
    // record and the event alike.
    if (!registry->progress_throttle().close(completion.op_id)) return;
    registry->progress_rebases().clear(completion.op_id);
  }
  const TerminalFacts facts{
      .operation = completion.operation,
      .success = completion.success,
      .files_count = completion.files_count,
      .files_failed = completion.files_failed,
      .partial_success = completion.partial_success,
      .error = completion.error,
      .user_cancelled = completion.user_cancelled,
  };
  // The record goes first; by the time a window reacts to the event, the logging call has been
  // made.
  core::append_health_event(app, kTerminalRecord,
                            build_terminal_health_record(completion.op_id, facts));
  broadcast_operation_event(app, kOpCompleteEvent, completion);
}

// Turns a command's result into its terminal event and hands the same result back to the caller. A
// failed result, for example, gives success false, files_count 0, files_failed 1 and the error
// text.
Result<records::FileOperationOutcome> finish_registered_operation(
    OperationRegistry& registry, std::string_view op_id, core::App& app, std::string_view operation,
    Result<records::FileOperationOutcome> result) {
  // Runs however this routine is left, so the id never outlives its command.
  struct Unregister {
    OperationRegistry& registry;
    std::string_view id;
    // Runs after complete_operation has returned, so the id stays registered until the final event
    // was handed over. The text behind op_id must stay valid until then, as only a view is kept.
    ~Unregister() { registry.unregister_operation(id); }
  } unregister{registry, op_id};

  emit_operation_phase(app, op_id, operation, OperationPhase::Finalizing);
  OpCompletePayload completion{.op_id = std::string(op_id), .operation = std::string(operation)};
  if (result) {
    completion.success = result->success;
    completion.files_count = result->files_processed;
    completion.files_failed = result->files_failed;
    completion.partial_success = result->partial_success;
    if (!result->success) completion.error = result->message;
    completion.user_cancelled = result->user_cancelled;
  } else {
    completion.files_failed = 1;
    completion.error = result.error().text();
  }
  complete_operation(app, std::move(completion));
  return result;
}

bool emit_operation_paused_ack(const OperationControl& control, core::App& app,
                               std::string_view op_id) {
  const OperationRegistry* registry = registry_of(app);
  const Clock system_clock;
  // Prefers the registry's clock; the local one is a usable fallback because this call blocks
  // until the wait ends.
  return wait_at_pause_point(control, app, op_id, registry ? registry->clock() : system_clock);
}

// Returns true when the operation is cancelled and false when work may go on. It reads paused
// first and cancelled second, the reverse of how OperationControl::cancel writes them, so a worker
// freed by a cancel does not mistake it for a resume.
bool wait_at_pause_point(const OperationControl& control, core::App& app, std::string_view op_id,
                         const Clock& clock) {
  if (!control.paused().load()) return control.cancelled().load();
  // Paused and cancelled at once: leaves without an acknowledgement.
  if (control.cancelled().load()) return true;
  // Sent once per wait, before the first sleep, not on each poll.
  broadcast_operation_event(app, kPausedAckEvent, std::string(op_id));
  for (;;) {
    // Polling means a resume or cancel is noticed only after the current sleep step ends.
    clock.sleep_for(kPausePollStep);
    if (!control.paused().load()) return control.cancelled().load();
    if (control.cancelled().load()) return true;
  }
}

}  // namespace tx::operations
