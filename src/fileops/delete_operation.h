// The one entry for deleting local items: the selection is counted first,
// then either deleted for good (permanent_delete.h) or, after each volume's
// Trash policy was checked, moved to the Trash one selected item at a time
// by the item operation runner, with a question per failed item. Where the
// Trash will not take the items (switched off for the volume, over its
// configured size, or no usable trash at all) the user is asked first
// whether to delete them for good instead: nothing is destroyed instead of
// trashed unasked.
//
// The whole delete is one trace of timed preparation steps (its stages reach
// the interface, its records the health log); the trace's summary is
// written on every return.
#pragma once

#include <span>
#include <string>

#include "base/error.h"
#include "fileops/delete_preparation_sink.h"
#include "fileops/recycle_bin.h"
#include "operations/control_table.h"
#include "records/file_operation_records.h"

namespace tx::core {
class App;
}
namespace tx::operations {
class OperationRegistry;
}

namespace tx::fileops {

inline constexpr std::string_view kInvalidSafetyAnswer =
    "Invalid response to Recycle Bin safety prompt";

struct DeleteRequest {
  core::App& app;
  operations::OperationRegistry& registry;
  std::string op_id;
  operations::OperationControl control;
  bool permanent = false;
  // Where each volume's Trash and its policy are looked up.
  RecycleBinSystem recycle_bin;
  // The health snapshot the trace's records quote; none leaves the key out.
  HealthSnapshotReader health;
};

// The outcome (`completed_sources` absent), or the error that ended the
// whole delete: the counting walk's, the runner's, the permanent delete's,
// or kInvalidSafetyAnswer.
Result<records::FileOperationOutcome> run_delete_operation(const DeleteRequest& request,
                                                           std::span<const std::string> sources);

}  // namespace tx::fileops
