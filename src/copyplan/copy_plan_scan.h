// The planning scan: every selected source, walked into the ordered entries
// of a copy plan with a snapshot of each item as it is now. Folders are
// walked with a stack of open listings, never by recursion; links, FIFOs,
// sockets and devices are planned as special items and never entered or
// opened. Small plans stay in memory, large ones spill to a plan session.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/error.h"
#include "copyplan/copy_plan_file_plan.h"
#include "copyplan/copy_plan_file_writer.h"
#include "fileops/folder_walk.h"
#include "records/file_operation_records.h"

namespace tx::copyplan {

using fileops::FolderIdentity;

struct PlannedItem {
  std::string source;
  std::string target;  // the full path the source will have
  // The nearest existing folder of the target, which no walked source folder
  // may be: meeting it means the copy would write into its own source, also
  // where a bind mount hides that from the paths.
  std::optional<FolderIdentity> target_folder;
};

struct PlanningCancelled {};

// A plan, a cancellation seen on the flag, or a refusal of the copy.
using PlanScan = std::variant<LocalCopyPlan, PlanningCancelled, records::FileOperationOutcome>;

// Where a plan spills when it grows large.
struct PlanningPlace {
  PlansRoot root;
  PlanSessionCounter& sessions;
  CopyPlanLimits limits = {};
};

// Sweeps the sessions ended processes left in the plans root first. Errors:
// "Copy planning could not enumerate a directory entry: {}; no files were
// changed", and the plan writer's texts.
Result<PlanScan> build_local_copy_plan(const PlanningPlace& place,
                                       std::span<const PlannedItem> items,
                                       const std::atomic<bool>& cancelled);

}  // namespace tx::copyplan
