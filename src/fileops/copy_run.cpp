/*
 * Carries out a copy plan by walking its entries in order, and returns one outcome for the whole
 * run. run_copy_operation takes the admission first, sets up CopyRunState from the request and
 * passes it to run_entries, which makes folders, copies files and special items and leaves folders
 * as their entries come. The state carries the flags, totals and records these steps share.
 * run_shell_copy_and_collect wraps that run and turns its records into the list of completed
 * sources.
 */
#include "fileops/copy_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>

#include "fileops/copy_plan_source.h"
#include "fileops/copy_prompts.h"
#include "fileops/copy_run_folders.h"
#include "fileops/file_preparation_window.h"
#include "fileops/item_copy.h"
#include "fileops/path_parts.h"
#include "fileops/source_snapshot.h"
#include "fileops/special_item_copy.h"
#include "operations/operation_events.h"
#include "operations/operation_registry.h"
#include "platform/file_handle.h"

namespace tx::fileops {
namespace {

using records::FileOperationOutcome;

constexpr std::string_view kFolderNotPrepared = "Destination could not be prepared";

enum class FolderAnswer : std::uint8_t { Ready, SkipSubtree, Stop };

// Asks what to do about a folder that failed. On Retry it sets `retry` and returns Ready, which is
// then only a placeholder, so callers must test `retry` before they use the answer.
Result<FolderAnswer> answer_failure(CopyRunState& state, const std::string& source,
                                    std::string text, bool& retry) {
  retry = false;
  switch (TX_TRY(prompt_copy_failure(state, source, std::move(text)))) {
    case FailureResolution::Retry:
      retry = true;
      return FolderAnswer::Ready;
    case FailureResolution::Skip:
      return FolderAnswer::SkipSubtree;
    case FailureResolution::Abort:
      break;
  }
  return FolderAnswer::Stop;
}

// Loops until the folder is entered, skipped or stopped. Each retry starts over with the cancel
// check and the source check, as both may have changed while the prompt was open.
Result<FolderAnswer> create_folder(CopyRunState& state, const CopyPlanEntry& entry,
                                   RunFolders& folders) {
  for (;;) {
    if (state.cancelled()) return FolderAnswer::Stop;
    bool retry = false;
    if (auto change = folders.source_change(entry)) {
      const FolderAnswer answer = TX_TRY(answer_failure(state, entry.source, *change, retry));
      if (retry) continue;
      return answer;
    }
    // With skip_existing, a non-folder in the folder's place skips the whole subtree without
    // asking; a folder already there is entered and filled.
    if (state.skip_existing && folders.exists_as_non_folder(entry)) {
      return FolderAnswer::SkipSubtree;
    }
    if (auto entered = folders.enter(entry); !entered) {
      const FolderAnswer answer =
          TX_TRY(answer_failure(state, entry.source, entered.error().text(), retry));
      if (retry) continue;
      return answer;
    }
    state.prepared_folder = entry.destination;
    // Recorded on entry, before the contents are copied, so a Completed folder record says nothing
    // about the items inside it.
    record_copy_completed(state, entry.source, 0, true);
    return FolderAnswer::Ready;
  }
}

// Records the folder of `start` and everything below it as one skipped
// item, reading the plan on to the folder's end entry.
Result<void> skip_subtree(CopyRunState& state, CopyPlanSource& plan, const CopyPlanEntry& start) {
  std::string folder = start.source;  // `start` is only valid until the plan moves on
  // The start entry itself is item 1 at depth 1. For a folder with one file and a subfolder
  // holding another file, count ends at 4, while depth goes 1, 2, 1, 0.
  std::uint64_t count = 1;
  std::uint64_t bytes = 0;
  std::size_t depth = 1;
  while (depth > 0) {
    const CopyPlanEntry* entry = TX_TRY(plan.advance());
    if (entry == nullptr) {
      return fail_text(ErrorKind::Corrupt,
                       "Copy plan ended before a skipped directory subtree was complete");
    }
    switch (entry->kind) {
      case CopyPlanEntryKind::File:
      case CopyPlanEntryKind::Special:
        count = saturating_add(count, 1);
        bytes = saturating_add(bytes, entry->snapshot.size);
        break;
      case CopyPlanEntryKind::FolderStart:
        ++depth;
        count = saturating_add(count, 1);
        break;
      case CopyPlanEntryKind::FolderEnd:
        // The last pass here consumes the skipped folder's own end entry, so run_entries does not
        // call leave for a folder that was not entered.
        --depth;
        break;
    }
  }
  record_copy_skipped(state, folder, std::string(kFolderNotPrepared), bytes, count);
  return {};
}

Result<FileOperationOutcome> run_entries(CopyRunState& state, CopyPlanSource& plan) {
  RunFolders folders;
  // Declared after the folders, so the preparing threads have stopped
  // before a folder left open takes its final mode.
  PlanLookahead lookahead(plan);
  FilePreparationWindow ahead(state, lookahead);
  ahead.look_ahead(0);
  // The step runs after an entry is settled, when position() is still its index: after entry 4 the
  // window looks ahead from 5.
  for (;; ahead.look_ahead(lookahead.position() + 1)) {
    if (state.cancelled()) return make_copy_cancelled_outcome(state);
    const CopyPlanEntry* next = TX_TRY(lookahead.advance());
    if (next == nullptr) break;
    const CopyPlanEntry& entry = *next;
    const std::size_t at = lookahead.position();
    ItemAnswer answer = ItemAnswer::Finished;
    switch (entry.kind) {
      case CopyPlanEntryKind::FolderStart:
        switch (TX_TRY(create_folder(state, entry, folders))) {
          case FolderAnswer::Ready:
            break;
          case FolderAnswer::SkipSubtree:
            // Reads through the lookahead and not the plan itself, so entries already buffered are
            // skipped too and position() moves past the subtree.
            TX_TRY(skip_subtree(state, lookahead, entry));
            break;
          case FolderAnswer::Stop:
            answer = ItemAnswer::Stop;
            break;
        }
        break;
      case CopyPlanEntryKind::File:
        if (std::optional<PreparedFile> prepared = ahead.take(at)) {
          // Not unwrapped until the prepared file has gone to close_later, so that this happens
          // even when the copy returns an error.
          auto copied = copy_prepared_entry(state, entry, *prepared);
          ahead.close_later(std::move(*prepared));
          answer = TX_TRY(std::move(copied));
        } else {
          answer = TX_TRY(copy_plan_entry(state, entry, CopyMode::FileData));
        }
        break;
      case CopyPlanEntryKind::Special:
        answer = entry.special == SpecialEntryKind::SymbolicLink
                     ? TX_TRY(copy_plan_entry(state, entry, CopyMode::LinkItself))
                     : TX_TRY(copy_special_entry(state, entry));
        break;
      case CopyPlanEntryKind::FolderEnd:
        folders.leave();
        break;
    }
    if (answer == ItemAnswer::Stop) return make_copy_cancelled_outcome(state);
  }
  return make_copy_summary(state);
}

}  // namespace

Result<CopyRunResult> run_copy_operation(const CopyRunRequest& request, LocalCopyPlan plan) {
  // The source only refers to the entries in `plan`, which lives until this call returns.
  InMemoryPlanSource source(plan.entries);
  return run_copy_operation(request, {plan.total_bytes, plan.item_count}, source);
}

Result<CopyRunResult> run_copy_operation(const CopyRunRequest& request, const CopyPlanTotals& plan,
                                         CopyPlanSource& entries) {
  auto admission = operations::acquire_operation_admission(request.registry, request.op_id, "copy",
                                                          operations::OperationPhase::Executing);
  if (!admission) {
    return fail_text(ErrorKind::Busy,
                     "Copy mutation admission failed: " + admission.error().text());
  }
  operations::emit_operation_phase(request.app, request.op_id, "copy",
                                   operations::OperationPhase::Executing);

  CopyRunState state(request.app, request.registry, request.op_id, request.control);
  state.admission = std::move(*admission);
  state.bytes_total = plan.total_bytes;
  // At least 1, so an empty plan reports a total of one file and not zero.
  state.files_total = std::max<std::uint64_t>(plan.item_count, 1);
  state.skip_existing = request.skip_existing;
  state.policy = request.policy;
  // The policy presets the flags that a collision answer would set: ReplaceAll acts like
  // "replace_all" and Merge like "skip_all". Prompt leaves both off, so the first collision is
  // asked about unless skip_existing is set.
  state.replace_all = request.policy == records::LocalCopyConflictPolicy::ReplaceAll;
  state.merge = request.policy == records::LocalCopyConflictPolicy::Merge;
  state.skip_all = request.skip_failures;
  operations::emit_operation_file_progress(request.app, request.op_id, "copy", "Preparing...",
                                           {0, state.files_total, 0, state.bytes_total}, 0, 0);

  FileOperationOutcome outcome = TX_TRY(run_entries(state, entries));
  return CopyRunResult{std::move(outcome), std::move(state.records), state.replace_all, state.merge,
                       state.skip_all};
}

Result<FileOperationOutcome> run_shell_copy_and_collect(const CopyRunRequest& request,
                                                        LocalCopyPlan plan) {
  InMemoryPlanSource source(plan.entries);
  return run_shell_copy_and_collect(request, {plan.total_bytes, plan.item_count}, source);
}

Result<FileOperationOutcome> run_shell_copy_and_collect(const CopyRunRequest& request,
                                                        const CopyPlanTotals& plan,
                                                        CopyPlanSource& entries) {
  CopyRunResult run = TX_TRY(run_copy_operation(request, plan, entries));
  const bool all_completed = std::ranges::all_of(run.records, [](const CopyItemRecord& record) {
    return record.status == CopyItemStatus::Completed;
  });
  // One record that is not Completed leaves out all folders: with folder d and file d/a completed
  // but d/b skipped, the list holds only d/a.
  const bool folders_count =
      run.outcome.success && !run.outcome.user_cancelled && all_completed;
  std::vector<std::string> completed;
  for (CopyItemRecord& record : run.records) {
    if (record.status != CopyItemStatus::Completed) continue;
    if (record.is_directory && !folders_count) continue;
    completed.push_back(std::move(record.source));
  }
  run.outcome.completed_sources = std::move(completed);
  return std::move(run.outcome);
}

}  // namespace tx::fileops
