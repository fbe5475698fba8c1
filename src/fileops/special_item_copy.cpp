/*
 * Copies one special item by handing it to the shell file operation, then compares the kinds of
 * source and copy. A name already at the destination is first settled by the run's conflict
 * policy, once, before any attempt. After that, attempts repeat for as long as the failure prompt
 * answers Retry. Counters, policy flags and cancellation live in the shared run state. Failures
 * travel in two ways: as a text the user can answer, or as an error that ends the run.
 */
#include "fileops/special_item_copy.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "fileops/copy_prompts.h"
#include "fileops/object_inspection.h"
#include "fileops/path_parts.h"
#include "fileops/shell_file_operation.h"
#include "fileops/source_snapshot.h"
#include "json/enum.h"
#include "operations/operation_events.h"
#include "operations/operation_registry.h"

namespace tx::fileops {
namespace {

using operations::PromptChoice;

constexpr std::string_view kSpecialDestinationExists =
    "A special Windows item already exists at the destination. It cannot be overwritten by the "
    "local Replace All policy.";

Error special_run_ending(std::string text) { return Error::with_text(ErrorKind::Other, std::move(text)); }

// Answers Finished rather than Stop, so a skipped item does not keep the run from going on.
ItemAnswer skip(CopyRunState& state, const CopyPlanEntry& entry, std::string reason) {
  record_copy_skipped(state, entry.source, std::move(reason), entry.snapshot.size, 1);
  return ItemAnswer::Finished;
}

// Leaves in three ways: Skip records the item and goes on, Abort stops the run, and an interrupted
// prompt or a choice that was not offered becomes an error that ends it.
Result<ItemAnswer> ask_about_existing(CopyRunState& state, const CopyPlanEntry& entry) {
  records::OpPromptPayload question{.op_id = state.op_id,
                                    .operation = "copy",
                                    .item_name = entry.source,
                                    .error = std::string(kSpecialDestinationExists),
                                    .choices = {"skip", "abort"},
                                    .prompt_kind = "special_destination_exists",
                                    .source_path = entry.source,
                                    .reason_code = "special_destination_exists",
                                    .destination_path = entry.destination};
  auto answer = state.registry.request_operation_prompt(state.app, state.op_id, std::move(question), true);
  if (!answer) return fail(special_run_ending("Special copy conflict prompt interrupted: " + answer.error().text()));
  if (answer->choice == PromptChoice::Skip) {
    return skip(state, entry, "Special destination item was not overwritten");
  }
  if (answer->choice == PromptChoice::Abort) return ItemAnswer::Stop;
  return fail(special_run_ending("Only Skip or Cancel can resolve a special-item destination conflict"));
}

// Counted as done for progress, but neither processed nor failed.
ItemAnswer pass_over(CopyRunState& state, const CopyPlanEntry& entry) {
  // Unlike skip(), this leaves no skip record; it moves the counters itself and so has to send the
  // progress event itself.
  state.files_done = saturating_add(state.files_done, 1);
  state.bytes_done = saturating_add(state.bytes_done, entry.snapshot.size);
  operations::emit_operation_file_progress(state.app, state.op_id, "copy", item_name_of(entry.source),
                                           {state.files_done, state.files_total, state.bytes_done,
                                            state.bytes_total},
                                           0, 0);
  return ItemAnswer::Finished;
}

// One attempt: nothing when the copy is there and of the source's kind, else
// the text the failure prompt shows. An error ends the run; `stop` is set
// when the attempt was cancelled.
Result<std::optional<std::string>> attempt(CopyRunState& state, const CopyPlanEntry& entry, bool& stop) {
  // Checked on each attempt against the same planned snapshot, so Retry cannot get past a changed
  // source unless it again matches what was planned.
  if (auto change = revalidate_planned_source(entry.snapshot, entry.source)) return change;
  const auto parent = parent_folder(entry.destination);
  if (!parent) return std::optional<std::string>("Shell copy destination has no parent folder");
  if (auto made = create_parent_folders(entry.destination); !made) {
    return std::optional<std::string>(made.error().text());
  }
  // An error from the call itself ends the run through TX_TRY, while failures listed in the
  // outcome become a text for the prompt. The counts done before this item go along with the run's
  // totals, so progress can be reported for the whole run and not just this item.
  const ShellOperationOutcome outcome = TX_TRY(run_shell_file_operation(
      {.app = state.app, .registry = state.registry, .operation = "copy", .source = entry.source,
       .target = *parent, .copy_name = final_component(entry.destination), .op_id = state.op_id,
       .control = state.control, .bytes_total = state.bytes_total, .files_total = state.files_total,
       .bytes_before = state.bytes_done, .files_before = state.files_done,
       .item_bytes = entry.snapshot.size, .item_count = 1}));
  // The empty value returned here looks the same as success; only `stop` tells them apart, so the
  // caller must test it first.
  if (outcome.cancelled) {
    stop = true;
    return std::optional<std::string>();
  }
  if (outcome.failed > 0) {
    return std::optional<std::string>(outcome.failures.empty() ? std::string("Windows Shell copy failed")
                                                               : outcome.failures.front().text());
  }
  // A copy reported as done is not yet taken as success: both ends are inspected afresh, and a
  // failed inspection of either is a failure of the attempt.
  auto source = inspect_path_object(entry.source);
  if (!source) return std::optional<std::string>(source.error().text());
  auto copy = inspect_path_object(entry.destination);
  if (!copy) return std::optional<std::string>(copy.error().text());
  if (records::same_inspected_object(*source, *copy)) return std::optional<std::string>();
  return std::optional<std::string>(
      fmt::format("Windows did not preserve the source object type ({} became {})",
                  json::enum_name(source->kind), json::enum_name(copy->kind)));
}

}  // namespace

Result<ItemAnswer> copy_special_entry(CopyRunState& state, const CopyPlanEntry& entry) {
  // lstat does not follow a link, so a dangling link at the destination counts as existing too.
  // When the policy flags are all unset, an existing item falls through to the attempt below.
  struct stat existing {};
  if (::lstat(entry.destination.c_str(), &existing) == 0) {
    if (state.replace_all) return ask_about_existing(state, entry);
    if (state.merge) return skip(state, entry, "Special destination item preserved by Merge");
    if (state.skip_existing) return pass_over(state, entry);
  }
  for (;;) {
    // Tested before each attempt, so a cancel that arrives while the failure prompt is open also
    // takes effect after Retry.
    if (state.cancelled()) return ItemAnswer::Stop;
    bool stop = false;
    const std::optional<std::string> failure = TX_TRY(attempt(state, entry, stop));
    if (stop) return ItemAnswer::Stop;
    if (!failure) {
      record_copy_completed(state, entry.source, entry.snapshot.size, entry.snapshot.is_directory);
      return ItemAnswer::Finished;
    }
    switch (TX_TRY(prompt_copy_failure(state, entry.source, *failure))) {
      case FailureResolution::Retry:
        // Goes on with the enclosing loop, not the switch, and so starts a new attempt.
        continue;
      case FailureResolution::Skip:
        return skip(state, entry, *failure);
      case FailureResolution::Abort:
        return ItemAnswer::Stop;
    }
  }
}

}  // namespace tx::fileops
