// The starts of a local copy: with a reviewed plan taken out of the
// preflight store by its token, or without one, planned on the spot (the
// selection of `copy_items_v2`, the one item of `copy_item_as_v2`, the
// actions of a folder synchronisation). Every start checks before it plans,
// plans before it changes anything, and releases its plan (and a spilled
// plan's session) whenever it ends without running it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "fileops/copy_run.h"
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

class CopyPlanningState;

// What a start works for: the registered operation and where plans go.
struct CopyStart {
  core::App& app;
  operations::OperationRegistry& registry;
  CopyPlanningState& planning;
  const std::string& op_id;
  const operations::OperationControl& control;
};

struct CopyItemsRequest {
  std::vector<std::string> sources;
  std::string destination;  // the folder the sources are copied into
  // The copy's own name (`copy_item_as_v2`, one source).
  std::optional<std::string> copy_as_name;
  std::optional<std::string> preflight_token;
  bool skip_existing = false;
  records::LocalCopyConflictPolicy policy = records::LocalCopyConflictPolicy::Prompt;
};

// The blocking work of `copy_items_v2`: by token, or planned on the spot.
Result<records::FileOperationOutcome> run_copy_items(const CopyStart& start,
                                                     const CopyItemsRequest& request);
// The blocking work of `copy_item_as_v2` (one source, `copy_as_name` set).
Result<records::FileOperationOutcome> run_copy_item_as(const CopyStart& start,
                                                       const CopyItemsRequest& request);

// The start by token: the record leaves the store before any check, so a
// token serves one attempt. Errors: "Copy was not started: the preflight
// plan is no longer valid. Review the copy again.", "Operation cancelled",
// "Copy was not started: selection or destination changed after preflight.
// Review the copy again.", "Copy was not started: destination changed after
// preflight. Review the copy again.", and the destination's inspection text.
Result<records::FileOperationOutcome> prepare_copy_items_v2(const CopyStart& start,
                                                            const CopyItemsRequest& request);

Result<records::FileOperationOutcome> run_unplanned_copy(const CopyStart& start,
                                                         const CopyItemsRequest& request);

// One source copied under a new name, planned on the spot.
Result<records::FileOperationOutcome> prepare_copy_item_as_v2(const CopyStart& start,
                                                              const CopyItemsRequest& request);

}  // namespace tx::copyplan
