// Steps the copy starts share: planning the checked pairs, and the end that
// turns a plan into a run.
#pragma once

#include <span>
#include <string>
#include <variant>

#include "base/error.h"
#include "copyplan/copy_plan_scan.h"
#include "copyplan/copy_start.h"
#include "records/file_operation_records.h"

namespace tx::copyplan {

inline constexpr std::string_view kRoutedElsewhere =
    "Native copy received an archive, device, or provider path; route it through its dedicated "
    "executor";

inline bool is_shell_namespace_path(std::string_view path) { return path.starts_with("::{"); }

// The pair to plan: the target and its nearest existing folder, which no
// walked source folder may be (a bind mount of a source, invisible to paths).
PlannedItem planned_item(const std::string& source, std::string target);

// Plans the pairs under the operation's cancel flag.
Result<PlanScan> plan_copy(const CopyStart& start, std::span<const PlannedItem> items);

struct PlannedStart {
  std::string label;        // the free-space question's item name
  std::string destination;  // the folder measured for free space
  bool skip_existing = false;
  records::LocalCopyConflictPolicy policy = records::LocalCopyConflictPolicy::Prompt;
};

// The plan's destinations held to the destination folder (see
// CopyPlanReader::open_into), the skip-existing refusal or the free-space
// question, the cancel check, then the run; the plan is released on every
// way out.
Result<records::FileOperationOutcome> run_checked_plan(const CopyStart& start, LocalCopyPlan plan,
                                                       const PlannedStart& how);

// A scan's end as a start answers it: the plan, or the outcome for a
// cancelled or refused scan.
std::variant<LocalCopyPlan, records::FileOperationOutcome> plan_or_outcome(PlanScan scan);

}  // namespace tx::copyplan
