/*
 * Moves the sources in two passes: the first measures each one to fix the totals, the second runs
 * them in order and reports progress against those totals. MoveRun gathers what happened, and each
 * outcome returned is built from it, whether the move finished, was cancelled or was stopped at a
 * prompt. A runner error leaves through TX_TRY instead and carries none of the gathered results.
 */
#include "fileops/move_operation.h"

#include <fmt/format.h>

#include <algorithm>

#include "fileops/copy_plan.h"
#include "fileops/operation_summary.h"
#include "fileops/path_parts.h"
#include "fileops/shell_file_operation.h"
#include "operations/operation_events.h"
#include "operations/operation_registry.h"
#include "platform/path_tree.h"

namespace tx::fileops {
namespace {

using operations::PromptChoice;
using records::FileOperationOutcome;

constexpr std::string_view kCancelledMessage = "Operation cancelled by user";

struct Measured {
  std::uint64_t bytes = 0;
  std::uint64_t items = 1;
};

// The running tally of one move. The outcome builders only copy from it, so they can be called at
// any exit and report the sources completed up to then.
class MoveRun {
 public:
  FileOperationOutcome result(std::string message, bool success, bool user_cancelled) const {
    return {.completed_sources = completed,
            .success = success,
            .message = std::move(message),
            .files_processed = processed,
            .files_failed = files_failed,
            .partial_success = !success && processed > 0,
            .failed_items = failure_texts(failed),
            .user_cancelled = user_cancelled};
  }
  FileOperationOutcome cancelled() const { return result(std::string(kCancelledMessage), false, true); }
  FileOperationOutcome summary(bool user_cancelled) const {
    return result(summarize_failures("Move", failure_texts(failed), processed), false, user_cancelled);
  }

  std::vector<std::string> completed;
  FailureList failed;
  std::uint64_t processed = 0;
  // Counted apart from `failed` because a source can report failures without giving a text for any
  // of them.
  std::uint64_t files_failed = 0;
  // Once set, later failures are still recorded but no longer prompt.
  bool skip_all = false;
};

}  // namespace

Result<FileOperationOutcome> run_move_operation(core::App& app, const std::vector<std::string>& sources,
                                                const std::string& destination,
                                                const std::string& op_id,
                                                const operations::OperationControl& control,
                                                operations::OperationRegistry& registry) {
  std::vector<Measured> measured;
  std::uint64_t bytes_total = 0;
  std::uint64_t files_total = 0;
  for (const std::string& source : sources) {
    const platform::PathTreeMeasure size = platform::measure_path_tree(source);
    // A source that measures as zero items counts as one. The total adds this adjusted number, so
    // the per-source bases add up to it.
    measured.push_back({size.bytes, std::max<std::uint64_t>(size.items, 1)});
    bytes_total = saturating_add(bytes_total, size.bytes);
    files_total = saturating_add(files_total, measured.back().items);
  }
  // Keeps the progress total above zero for an empty source list, which then ends as a success
  // with "Moved 0 item(s)".
  files_total = std::max<std::uint64_t>(files_total, 1);
  operations::emit_operation_progress(app, op_id, "move", "Preparing...", {0, files_total, 0, bytes_total});

  MoveRun run;
  std::uint64_t bytes_before = 0;
  std::uint64_t files_before = 0;
  // The step is left to the end of the body so that a retry can repeat the same index.
  for (std::size_t at = 0; at < sources.size();) {
    const std::string& source = sources[at];
    if (control.cancelled().load()) return run.cancelled();
    const ShellOperationOutcome outcome = TX_TRY(run_shell_file_operation(
        {.app = app, .registry = registry, .operation = "move", .source = source,
         .target = destination, .op_id = op_id, .control = control, .bytes_total = bytes_total,
         .files_total = files_total, .bytes_before = bytes_before, .files_before = files_before,
         .item_bytes = measured[at].bytes, .item_count = measured[at].items}));
    if (outcome.cancelled) return run.cancelled();
    if (outcome.failed == 0) {
      run.completed.push_back(source);
      run.processed = saturating_add(run.processed, outcome.processed);
    } else {
      merge_item_failures(run.failed, outcome.failures);
      run.files_failed = saturating_add(run.files_failed, outcome.failed);
      if (!run.skip_all) {
        // The runner's first failure stands for the whole source in the prompt; without one, a
        // text is made from the source's name.
        const FailureText prompt = outcome.failures.empty()
                                       ? FailureText::of_item(item_name_of(source), "Move did not complete cleanly")
                                       : outcome.failures.front();
        auto answer = registry.request_operation_prompt(
            app, op_id,
            {.op_id = op_id, .operation = "move", .item_name = prompt.item_key(),
             .error = prompt.error_part(), .choices = {"retry", "skip", "skip_all", "abort"}},
            false);
        // A prompt that ends without an answer counts as abort.
        const PromptChoice choice = answer ? answer->choice : PromptChoice::Abort;
        if (choice == PromptChoice::Retry) {
          // Takes back what this attempt added, so 5 failed with 2 from this source returns to 3.
          // The min keeps the unsigned count from wrapping below zero.
          run.files_failed -= std::min(run.files_failed, outcome.failed);
          remove_entries_sharing_prefix(run.failed, prompt);
          continue;  // the same source again, from the same base
        }
        if (choice == PromptChoice::SkipAll) run.skip_all = true;
        if (choice != PromptChoice::Skip && choice != PromptChoice::SkipAll) return run.summary(true);
      }
    }
    // Reached after a success and a skip alike: the base grows by the measured size whatever was
    // really moved. With sources of 100 and 50 bytes, the second starts at 100 even if the first
    // was skipped.
    bytes_before = saturating_add(bytes_before, measured[at].bytes);
    files_before = saturating_add(files_before, measured[at].items);
    ++at;
  }
  if (run.files_failed == 0) return run.result(fmt::format("Moved {} item(s)", run.processed), true, false);
  return run.summary(false);
}

}  // namespace tx::fileops
