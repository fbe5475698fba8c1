// Deleting selected items for good, without the Trash: every selected tree
// is listed first, then removed from its end, so everything below a folder
// goes before the folder. A failed item is asked about (retry, skip, skip
// all, abort); the folders above a skipped item are not attempted. The run
// ends with a check that the selected items are gone and a summary.
//
// Removal goes through folders opened without following links, item by
// item, by name: a link or a mount point inside a selection is removed as
// itself (a mount point cannot be, and fails), never followed. A folder of
// the selection that refuses to let go of an item for lack of write
// permission gets its owner's write permission once and the removal is
// tried again, as a read-only item does not stop a permanent delete; nothing
// outside the selection is changed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fileops/delete_preparation.h"
#include "fileops/permanent_delete_list.h"
#include "operations/control_table.h"
#include "records/file_operation_records.h"

namespace tx::core {
class App;
}
namespace tx::operations {
class OperationRegistry;
}

namespace tx::fileops {

struct PermanentDeleteRequest {
  core::App& app;
  operations::OperationRegistry& registry;
  std::string op_id;
  operations::OperationControl control;
  // The counting walk's totals, for progress.
  std::uint64_t bytes_total = 0;
  std::uint64_t items_total = 1;
  // The delete's trace; the listing of each source is its "permanent_plan" step.
  DeletePreparationTrace* trace = nullptr;
  // The sources' deletion lists, when the counting walk made them just
  // before (one per source, in order): the "permanent_plan" steps take them
  // in place of walking the same trees again.
  std::vector<PermanentDeleteList>* walked = nullptr;
  // Threads besides the delete's own that remove plain files; unset: what
  // each list's size and this process's cores are worth.
  std::optional<unsigned> file_helpers;
};

// The outcome (`completed_sources` absent), or the error that ended the
// whole delete: a listing's text or a refused admission.
Result<records::FileOperationOutcome> run_permanent_delete(const PermanentDeleteRequest& request,
                                                           std::span<const std::string> sources);

// "{label} completed", "{label} completed with 1 failure after processing
// {n} item(s): {failure}" or "{label} completed with {k} failures after
// processing {n} item(s). First failure: {failure}".
std::string format_delete_summary(std::string_view label, std::uint64_t processed,
                                  std::span<const std::string> failures);

// "Operation cancelled by user", nothing done.
records::FileOperationOutcome make_cancelled_result();

}  // namespace tx::fileops
