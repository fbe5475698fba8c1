// The start of a `copy_items_v2` without a stored plan: the selection and
// the destination are checked, the copy is planned in memory on the spot,
// free space is checked, and the plan goes to the copy run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "operations/control_table.h"
#include "records/file_operation_records.h"
#include "records/queue_records.h"

namespace tx::core {
class App;
}
namespace tx::operations {
class OperationRegistry;
}

namespace tx::copyplan {

struct CopyItemsRequest {
  std::vector<std::string> sources;
  std::string destination;  // the folder the sources are copied into
  std::optional<std::string> preflight_token;
  bool skip_existing = false;
  records::LocalCopyConflictPolicy policy = records::LocalCopyConflictPolicy::Prompt;
};

// The blocking work of `copy_items_v2`: the outcome, or an error text.
Result<records::FileOperationOutcome> run_copy_items(core::App& app,
                                                     operations::OperationRegistry& registry,
                                                     const std::string& op_id,
                                                     const operations::OperationControl& control,
                                                     const CopyItemsRequest& request);

Result<records::FileOperationOutcome> run_unplanned_copy(
    core::App& app, operations::OperationRegistry& registry, const std::string& op_id,
    const operations::OperationControl& control, const CopyItemsRequest& request);

}  // namespace tx::copyplan
