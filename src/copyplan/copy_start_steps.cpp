/*
 * Turns source and target pairs into a plan, and a plan into a run. A start makes its pairs, has
 * them scanned under the operation's cancel flag, sorts the scan's end into a plan or a finished
 * outcome, and hands the plan to the last step. That step also serves a stored plan, which skips
 * the scan.
 */
#include "copyplan/copy_start_steps.h"

#include "copyplan/copy_plan_file_reader.h"
#include "copyplan/copy_planning_state.h"
#include "copyplan/copy_validation.h"
#include "fileops/free_space.h"

namespace tx::copyplan {

PlannedItem planned_item(const std::string& source, std::string target) {
  // Looked up before the return, because the braced list there moves the target away before its
  // third member is reached.
  std::optional<FolderIdentity> target_folder = nearest_existing_folder(target);
  return {source, std::move(target), target_folder};
}

Result<PlanScan> plan_copy(const CopyStart& start, std::span<const PlannedItem> items) {
  return build_local_copy_plan(start.planning.planning_place(), items, start.control.cancelled());
}

Result<records::FileOperationOutcome> run_checked_plan(const CopyStart& start, LocalCopyPlan plan,
                                                       const PlannedStart& how) {
  // Before anything is asked or written: a plan read back from its file
  // holds whatever the file holds now.
  CopyPlanReader entries = TX_TRY(CopyPlanReader::open_into(plan, how.destination));
  if (how.skip_existing) {
    // Items may be skipped, so no free space is asked for.
    if (plan.special_count > 0) return report_skip_existing_unavailable(plan.special_count);
  } else if (!fileops::ensure_destination_free_space(start.app, start.registry,
                                                     {.op_id = start.op_id,
                                                      .operation = "copy",
                                                      .label = how.label,
                                                      .required_bytes = plan.total_bytes,
                                                      .destination = how.destination})) {
    return report_not_enough_space();
  }
  // A cancel may have arrived while the entries were opened or the space was checked. After this
  // line the run gets the control itself.
  if (start.control.cancelled().load()) return make_cancelled_result();
  return fileops::run_shell_copy_and_collect({.app = start.app,
                                              .registry = start.registry,
                                              .op_id = start.op_id,
                                              .control = start.control,
                                              .skip_existing = how.skip_existing,
                                              .policy = how.policy},
                                             {plan.total_bytes, plan.item_count}, entries);
}

std::variant<LocalCopyPlan, records::FileOperationOutcome> plan_or_outcome(PlanScan scan) {
  if (std::holds_alternative<PlanningCancelled>(scan)) return make_cancelled_result();
  if (auto* refused = std::get_if<records::FileOperationOutcome>(&scan)) return std::move(*refused);
  // The two other ends have returned by now; std::get would throw if the scan still held one of
  // them.
  return std::get<LocalCopyPlan>(std::move(scan));
}

}  // namespace tx::copyplan
