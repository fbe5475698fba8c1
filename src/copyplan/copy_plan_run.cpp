/*
 * Opens a reader over the plan and feeds it to the copy engine with the plan's totals; if opening
 * fails, no copy starts.
 */
#include "copyplan/copy_plan_run.h"

#include "copyplan/copy_plan_file_reader.h"

namespace tx::copyplan {

Result<fileops::CopyRunResult> run_planned_copy(const fileops::CopyRunRequest& request,
                                                LocalCopyPlan plan) {
  CopyPlanReader entries = TX_TRY(CopyPlanReader::open(plan));
  return fileops::run_copy_operation(request, {plan.total_bytes, plan.item_count}, entries);
}

}  // namespace tx::copyplan
