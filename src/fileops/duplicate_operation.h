// The duplicate of `duplicate_item_v2`: one local file or folder copied into
// the folder that holds it under a new name through the item runner
// (shell_file_operation.h), which never replaces an item of that name; a
// failed copy is offered again (retry, skip, stop). Runs on a blocking-pool
// thread until the duplicate has ended.
#pragma once

#include <string>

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

// An error (the runner's, among them "Cannot get parent directory") or the
// outcome; `completed_sources` stays absent.
Result<records::FileOperationOutcome> run_duplicate_operation(
    core::App& app, const std::string& source, const std::string& new_name, const std::string& op_id,
    const operations::OperationControl& control, operations::OperationRegistry& registry);

}  // namespace tx::fileops
