#include "copyplan/sync_copy.h"

#include <fmt/format.h>

#include <variant>
#include <vector>

#include "copyplan/copy_plan_run.h"
#include "copyplan/copy_start_steps.h"
#include "copyplan/copy_validation.h"

namespace tx::copyplan {

Result<fileops::CopyRunResult> run_sync_copy(const CopyStart& start,
                                             std::span<const SyncCopyAction> actions,
                                             bool skip_existing,
                                             records::LocalCopyConflictPolicy policy) {
  if (actions.empty()) {
    return fileops::CopyRunResult{.outcome = {.success = true, .message = "No copy actions"}};
  }
  std::vector<PlannedItem> items;
  for (const SyncCopyAction& action : actions) {
    if (is_virtual_location_path(action.source) || is_virtual_location_path(action.destination)) {
      return fail_text(ErrorKind::Invalid, "Sync copy received a non-filesystem path");
    }
    if (is_same_item(action.source, action.destination)) {
      return fail_text(ErrorKind::Invalid,
                       fmt::format("Source and destination are the same item: {}", action.source));
    }
    if (auto refused = inspect_copy_sources_and_destination(std::span(&action.source, 1),
                                                            action.destination)) {
      return fail_text(ErrorKind::Invalid, std::move(refused->message));
    }
    items.push_back(planned_item(action.source, action.destination));
  }
  auto planned = plan_or_outcome(TX_TRY(plan_copy(start, items)));
  if (auto* outcome = std::get_if<records::FileOperationOutcome>(&planned)) {
    // A refusal the scan met is an error here, as the checks' are.
    if (!outcome->user_cancelled) return fail_text(ErrorKind::Invalid, std::move(outcome->message));
    return fileops::CopyRunResult{.outcome = std::move(*outcome)};
  }
  return run_planned_copy({.app = start.app,
                           .registry = start.registry,
                           .op_id = start.op_id,
                           .control = start.control,
                           .skip_existing = skip_existing,
                           .policy = policy},
                          std::get<LocalCopyPlan>(std::move(planned)));
}

}  // namespace tx::copyplan
