#include "copyplan/sync_copy.h"

#include <fmt/format.h>

#include <variant>
#include <vector>

#include "copyplan/copy_plan_run.h"
#include "copyplan/copy_start_steps.h"
#include "copyplan/copy_validation.h"

namespace tx::copyplan {

std::optional<std::string> refuse_sync_copy_action(const SyncCopyAction& action) {
  if (is_same_item(action.source, action.destination)) {
    return fmt::format("Source and destination are the same item: {}", action.source);
  }
  if (auto refused = inspect_copy_sources_and_destination(std::span(&action.source, 1), action.destination)) {
    return std::move(refused->message);
  }
  return std::nullopt;
}

Result<fileops::CopyRunResult> run_checked_sync_copy(const CopyStart& start,
                                                     std::span<const SyncCopyAction> actions,
                                                     bool skip_existing,
                                                     records::LocalCopyConflictPolicy policy,
                                                     bool skip_failures) {
  if (actions.empty()) {
    return fileops::CopyRunResult{.outcome = {.success = true, .message = "No copy actions"}};
  }
  std::vector<PlannedItem> items;
  items.reserve(actions.size());
  for (const SyncCopyAction& action : actions) items.push_back(planned_item(action.source, action.destination));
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
                           .policy = policy,
                           .skip_failures = skip_failures},
                          std::get<LocalCopyPlan>(std::move(planned)));
}

Result<fileops::CopyRunResult> run_sync_copy(const CopyStart& start,
                                             std::span<const SyncCopyAction> actions,
                                             bool skip_existing,
                                             records::LocalCopyConflictPolicy policy) {
  for (const SyncCopyAction& action : actions) {
    if (is_virtual_location_path(action.source) || is_virtual_location_path(action.destination)) {
      return fail_text(ErrorKind::Invalid, "Sync copy received a non-filesystem path");
    }
    if (auto refused = refuse_sync_copy_action(action)) return fail_text(ErrorKind::Invalid, std::move(*refused));
  }
  return run_checked_sync_copy(start, actions, skip_existing, policy);
}

}  // namespace tx::copyplan
