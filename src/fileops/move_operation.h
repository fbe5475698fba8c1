// The move of `move_items_v2` when existing items are not to be skipped:
// local files and folders moved into one destination folder one source at a
// time through the item runner (shell_file_operation.h), a prompt per failed
// source (retry, skip, skip all, stop) and a summary outcome. Runs on a
// blocking-pool thread until the move has ended.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "operations/control_table.h"
#include "records/file_operation_records.h"

namespace tx::core {
class App;
}
namespace tx::operations {
class OperationRegistry;
}

namespace tx::fileops {

// An error (the runner's, which ends the whole move) or the outcome, whose
// `completed_sources` lists every source moved without failure, as given.
Result<records::FileOperationOutcome> run_move_operation(core::App& app,
                                                         const std::vector<std::string>& sources,
                                                         const std::string& destination,
                                                         const std::string& op_id,
                                                         const operations::OperationControl& control,
                                                         operations::OperationRegistry& registry);

}  // namespace tx::fileops
