// The copy run: one copy plan carried out for one registered operation. It
// holds a mutation admission for its whole length, reports the phase
// "executing", creates the destination folders itself, copies files and
// links through the per-item copy, asks when a folder cannot be made, keeps
// a record of every item and a bounded list of failure lines, stops between
// entries when the operation is cancelled, and ends with a summary outcome.
// Nothing is rolled back: what was copied before a failure, a skip or a
// cancellation stays at the destination.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "fileops/copy_plan.h"
#include "fileops/copy_plan_source.h"
#include "fileops/copy_run_state.h"
#include "records/file_operation_records.h"
#include "records/queue_records.h"

namespace tx::fileops {

struct CopyRunRequest {
  core::App& app;
  operations::OperationRegistry& registry;
  std::string op_id;
  operations::OperationControl control;
  bool skip_existing = false;
  records::LocalCopyConflictPolicy policy = records::LocalCopyConflictPolicy::Prompt;
  // A "skip_all" at a failure given before this run (one operation copying
  // in several runs): failed items are skipped without asking.
  bool skip_failures = false;
};

struct CopyRunResult {
  records::FileOperationOutcome outcome;  // `completed_sources` absent
  std::vector<CopyItemRecord> records;
  // The answers for all items standing at the end, for a caller that goes
  // on in another run: "replace_all" and "skip_all" at an existing
  // destination, "skip_all" at a failure.
  bool replace_all = false;
  bool skip_existing_items = false;
  bool skip_failures = false;
};

// An error ends the run with its text; cancellation is an outcome.
Result<CopyRunResult> run_copy_operation(const CopyRunRequest& request, LocalCopyPlan plan);
// The same, reading the plan entry by entry (a plan file, through the
// planner's reader).
Result<CopyRunResult> run_copy_operation(const CopyRunRequest& request, const CopyPlanTotals& plan,
                                         CopyPlanSource& entries);

// The run as the copy commands use it: `completed_sources` lists the
// completed items, folders only when the whole run succeeded.
Result<records::FileOperationOutcome> run_shell_copy_and_collect(const CopyRunRequest& request,
                                                                 LocalCopyPlan plan);
Result<records::FileOperationOutcome> run_shell_copy_and_collect(const CopyRunRequest& request,
                                                                 const CopyPlanTotals& plan,
                                                                 CopyPlanSource& entries);

}  // namespace tx::fileops
