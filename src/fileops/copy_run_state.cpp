/*
 * Keeps the counts of one copy run and turns them into its final outcome. The two record functions
 * first move the counters and append a record, then send a progress event, so the event already
 * includes the item it reports. Both outcome builders read the same state when the run ends and
 * first add a line for failures that were counted but not listed.
 */
#include "fileops/copy_run_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "fileops/source_snapshot.h"
#include "operations/operation_events.h"

namespace tx::fileops {
namespace {

// The total is raised to at least 1, so a run with no planned items still reports a non-zero
// total.
void report_item(CopyRunState& state, const std::string& source, std::uint64_t item_bytes) {
  operations::emit_operation_file_progress(
      state.app, state.op_id, "copy", item_name_of(source),
      {state.files_done, std::max<std::uint64_t>(state.files_total, 1), state.bytes_done,
       state.bytes_total},
      item_bytes, item_bytes);
}

// Appends to the state itself, so building a second outcome from the same state would add the line
// again. With a full list the result holds 129 lines: 128 failures and this one.
void add_omitted_line(CopyRunState& state) {
  if (state.omitted != 0) {
    state.failure_lines.push_back(
        fmt::format("{} additional failed item(s) omitted", state.omitted));
  }
}

}  // namespace

CopyRunState::CopyRunState(core::App& app, operations::OperationRegistry& registry,
                           std::string op_id, operations::OperationControl control)
    : app(app), registry(registry), op_id(std::move(op_id)), control(std::move(control)) {}

void record_copy_completed(CopyRunState& state, const std::string& source, std::uint64_t bytes,
                           bool is_directory) {
  state.files_done = saturating_add(state.files_done, 1);
  state.processed = saturating_add(state.processed, 1);
  state.bytes_done = saturating_add(state.bytes_done, bytes);
  state.records.push_back({.source = source, .status = CopyItemStatus::Completed,
                           .is_directory = is_directory});
  report_item(state, source, bytes);
}

void record_copy_skipped(CopyRunState& state, const std::string& source, std::string reason,
                         std::uint64_t bytes, std::uint64_t count) {
  const std::uint64_t items = std::max<std::uint64_t>(count, 1);
  state.files_done = saturating_add(state.files_done, items);
  state.bytes_done = saturating_add(state.bytes_done, bytes);
  state.failed = saturating_add(state.failed, items);
  if (state.failure_lines.size() < kMostListedFailures) {
    state.failure_lines.push_back(fmt::format("{}: {}", source, reason));
    // The listed line stands for one item of the group. A group of 5 adds 5 to failed and 4 to
    // omitted here, or 5 to omitted when the list is full.
    state.omitted = saturating_add(state.omitted, count == 0 ? 0 : count - 1);
  } else {
    state.omitted = saturating_add(state.omitted, items);
  }
  // The reason is moved only now, because the failure line above still had to read it.
  state.records.push_back({.source = source, .reason = std::move(reason),
                           .status = CopyItemStatus::Skipped, .is_directory = false});
  report_item(state, source, 0);
}

records::FileOperationOutcome make_copy_cancelled_outcome(CopyRunState& state) {
  add_omitted_line(state);
  return {.success = false,
          .message = "Operation cancelled by user",
          .files_processed = state.processed,
          .files_failed = state.failed,
          .partial_success = state.processed > 0,
          .failed_items = state.failure_lines,
          .user_cancelled = true};
}

records::FileOperationOutcome make_copy_summary(CopyRunState& state) {
  add_omitted_line(state);
  std::string message;
  if (state.failed == 0) {
    message = fmt::format("Copied {} item(s)", state.processed);
  } else if (state.failed == 1) {
    // front() needs a listed line. The first skip finds the list below its limit and adds one, so
    // a non-zero failed count comes with a line.
    message = fmt::format("Copy completed with 1 failure after processing {} item(s): {}",
                          state.processed, state.failure_lines.front());
  } else {
    message = fmt::format("Copy completed with {} failures after processing {} item(s). First failure: {}",
                          state.failed, state.processed, state.failure_lines.front());
  }
  return {.success = state.failed == 0,
          .message = std::move(message),
          .files_processed = state.processed,
          .files_failed = state.failed,
          .partial_success = state.failed > 0 && state.processed > 0,
          .failed_items = state.failure_lines,
          .user_cancelled = false};
}

}  // namespace tx::fileops
