/*
 * Duplicates one item by measuring it, running the item runner and asking the user what to do when
 * the run reports failures. The measured totals feed both the first progress event and each run. A
 * retry goes round the loop again with the same totals, while every other result leaves the
 * function as an outcome or an error.
 */
#include "fileops/duplicate_operation.h"

#include <algorithm>

#include "fileops/operation_summary.h"
#include "fileops/path_parts.h"
#include "fileops/shell_file_operation.h"
#include "operations/operation_events.h"
#include "operations/operation_registry.h"
#include "platform/path_tree.h"

namespace tx::fileops {

using operations::PromptChoice;
using records::FileOperationOutcome;

Result<FileOperationOutcome> run_duplicate_operation(core::App& app, const std::string& source,
                                                     const std::string& new_name,
                                                     const std::string& op_id,
                                                     const operations::OperationControl& control,
                                                     operations::OperationRegistry& registry) {
  // Asked before the measuring: a root has no parent and a walk of it would
  // visit the whole file system first.
  if (!parent_folder(source)) return fail_text(ErrorKind::Invalid, "Cannot get parent directory");
  const platform::PathTreeMeasure size = platform::measure_path_tree(source);
  // At least 1, so a measure that counted 0 items still announces a total of one.
  const std::uint64_t items = std::max<std::uint64_t>(size.items, 1);
  operations::emit_operation_progress(app, op_id, "duplicate", "Preparing...", {0, items, 0, size.bytes});
  for (;;) {
    // An error from the runner itself ends the duplicate here without a prompt; only failures
    // reported inside the outcome reach the question below.
    const ShellOperationOutcome outcome = TX_TRY(run_shell_file_operation(
        {.app = app, .registry = registry, .operation = "duplicate", .source = source,
         .target = new_name, .op_id = op_id, .control = control, .bytes_total = size.bytes,
         .files_total = items, .item_bytes = size.bytes, .item_count = items}));
    if (outcome.cancelled) {
      return FileOperationOutcome{.message = "Operation cancelled by user", .user_cancelled = true};
    }
    if (outcome.failed == 0) {
      return FileOperationOutcome{
          .success = true, .message = "Duplicated 1 item", .files_processed = outcome.processed};
    }
    // The runner may count a failure without giving a text for it. The prompt then names the
    // source with a general message, but that message is not added to `failed_items`.
    const FailureText prompt =
        outcome.failures.empty()
            ? FailureText::of_item(item_name_of(source), "Duplicate did not complete cleanly")
            : outcome.failures.front();
    auto answer = registry.request_operation_prompt(
        app, op_id,
        {.op_id = op_id, .operation = "duplicate", .item_name = prompt.item_key(),
         .error = prompt.error_part(), .choices = {"retry", "skip", "abort"}},
        false);
    // No answer to the prompt counts as an abort, so the loop cannot go on without an explicit
    // retry.
    const PromptChoice choice = answer ? answer->choice : PromptChoice::Abort;
    if (choice == PromptChoice::Retry) continue;
    // Skip and abort both report the failures and differ only in `user_cancelled`. The summary is
    // built before `failed` is moved into the outcome, since it reads the same list.
    std::vector<std::string> failed = failure_texts(outcome.failures);
    std::string message = summarize_failures("Duplicate", failed, 0);
    return FileOperationOutcome{.message = std::move(message),
                                .files_failed = outcome.failed,
                                .failed_items = std::move(failed),
                                .user_cancelled = choice == PromptChoice::Abort};
  }
}

}  // namespace tx::fileops
