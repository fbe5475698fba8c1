// The preflight of a local copy: the selection and the destination are
// checked, every source is planned, and the plan is stored under a fresh
// token for the copy the interface starts once the user has seen its
// counts. Cancelling or invalidating a preflight drops its plan.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "operations/control_table.h"
#include "records/file_operation_records.h"

namespace tx::operations {
class OperationRegistry;
}

namespace tx::copyplan {

class CopyPlanningState;

struct PreflightRequest {
  std::vector<std::string> sources;
  std::string destination;
  // The copy's name, used when exactly one source is given.
  std::optional<std::string> copy_as_name;
};

// Runs on the blocking pool; the control's cancel flag reaches the scan.
// Errors: "Copy was not started: select at least one local item", "Copy
// preflight is available only for regular local Windows paths", "Copy was
// not started: a selected source has no usable name", "Copy was not started:
// source and destination are the same item", the message of a refused
// destination, "Copy was not started: planning was cancelled", the planning
// texts and the destination's inspection text.
Result<records::CopyPreflight> run_copy_preflight(CopyPlanningState& state,
                                                  const PreflightRequest& request,
                                                  const operations::OperationControl& control);

// Cancels the id's operation tree, drops the token's plan, and unregisters
// the id when a preflight still held it.
void cancel_copy_preflight(CopyPlanningState& state, operations::OperationRegistry& registry,
                           std::string_view op_id, const std::optional<std::string>& token);

// Drops the token's plan; the id stays registered.
void invalidate_copy_preflight(CopyPlanningState& state, std::string_view token);

}  // namespace tx::copyplan
