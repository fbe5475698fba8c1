/*
 * Works through the queued items in order and hands each one to the Trash, the move or the tree
 * copy. Every item gets a fresh EngineRun, while the sink behind it is shared. An ordinary failure
 * is recorded and the next item still runs; an abort ends the loop and leaves the rest undone. A
 * sink has to be advised before the run, which empties the queue at its end.
 */
#include "fileops/item_operation_engine.h"

#include "fileops/held_items.h"
#include "fileops/item_engine_run.h"
#include "fileops/item_move.h"
#include "fileops/item_tree_copy.h"
#include "fileops/path_parts.h"
#include "fileops/shell_error_text.h"
#include "platform/trash.h"

namespace tx::fileops {
namespace {

// The Trash takes the item whole or not at all.
void trash_item(EngineRun& run, const QueuedItem& queued) {
  const ShellItem& item = queued.source;
  if (!run.pre(item)) return;
  const std::string& path = *item.path;
  // Checked before the move, because Linux renames a file even while another process has it open.
  const HeldScan scan = find_held_file(path);
  if (scan.held) {
    run.post(shell_item_of_path(*scan.held), {code_value(ShellErrorCode::SharingViolation), {}});
    return;
  }
  auto trashed = platform::move_to_trash(path);
  if (!trashed) {
    run.post_failure(item, trashed.error());
  } else {
    run.post(item, ItemResult::done());
  }
  run.progress_to(queued.work_bytes, true);
}

void perform(EngineRun& run, const QueuedItem& queued) {
  const std::string& source = *queued.source.path;
  switch (queued.operation) {
    case ItemOperation::Delete:
      trash_item(run, queued);
      return;
    case ItemOperation::Move:
      move_item_tree(run, source, join_path(queued.folder, item_name_of(source)));
      return;
    case ItemOperation::Copy:
    case ItemOperation::Duplicate:
      copy_item_tree(run, source,
                     join_path(queued.folder, queued.new_name.value_or(item_name_of(source))));
      return;
  }
}

}  // namespace

std::uint32_t ItemOperationEngine::perform_operations() {
  if (!sink_) return kUnspecifiedFailure;
  sink_->start_operations();
  std::uint32_t result = 0;
  for (const QueuedItem& queued : queued_) {
    EngineRun run(*sink_, queued.operation, queued.work_bytes);
    if (run.progress_to(0, true)) perform(run, queued);
    if (run.aborted()) {
      aborted_ = true;
      result = code_value(ShellErrorCode::CopyEngineCancelled);
      break;
    }
    // Keeps the first failure code; later ones do not replace it, and finish_operations hands it
    // to the sink.
    if (result == 0) result = run.first_failure();
  }
  queued_.clear();
  sink_->finish_operations(result);
  return aborted_ ? result : 0;
}

}  // namespace tx::fileops
