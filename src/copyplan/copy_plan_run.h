// A finished plan handed to the copy run, read entry by entry whether it is
// held in memory or spilled to its session's manifest. The plan goes when
// the run is done, which deletes a spilled plan's session.
#pragma once

#include "base/error.h"
#include "copyplan/copy_plan_file_plan.h"
#include "fileops/copy_run.h"
#include "records/file_operation_records.h"

namespace tx::copyplan {

// The engine's whole result, for callers that read its item records.
Result<fileops::CopyRunResult> run_planned_copy(const fileops::CopyRunRequest& request,
                                                LocalCopyPlan plan);

}  // namespace tx::copyplan
