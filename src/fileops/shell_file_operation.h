// One source item handed to the item operation engine as one of four
// operations, "copy", "move", "delete" (to the Trash) or "duplicate", and
// what became of it. The runner sets the run up, attaches the progress sink,
// performs the work under an operation admission, checks what the engine
// does not report itself (a moved source must be gone, a deleted item too),
// names the processes holding an item that was in use, and answers a
// ShellOperationOutcome. It never asks anything: the engines that call it
// (move, duplicate, delete, the copy run's special items) own the loop, the
// prompts and the summary.
//
// Errors end the calling engine's whole operation; they are never a failure
// of the item: "Missing destination for copy", "Missing destination for
// move", "Cannot get parent directory", "Missing destination name for
// duplicate", "Recycle Bin delete requires the Tarvex window" and the
// admission's refusal. Everything that happens to the item is a failure
// outcome; a cancel is the cancelled outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fileops/delete_preparation.h"
#include "fileops/item_failures.h"
#include "operations/control_table.h"

namespace tx::core {
class App;
}
namespace tx::operations {
class OperationRegistry;
}

namespace tx::fileops {

inline constexpr std::string_view kStoppedBeforeCompletion =
    "Windows stopped the operation before completion";

struct ShellOperationOutcome {
  FailureList failures;                    // empty on success and on cancel
  std::optional<std::string> failed_path;  // the first failed item's path
  std::uint64_t processed = 0;             // the item count on success
  std::uint64_t failed = 0;                // the item count on failure
  bool cancelled = false;
};

struct ShellOperationRequest {
  core::App& app;
  operations::OperationRegistry& registry;
  std::string operation;               // also the events' and the admission's word
  std::string source;
  std::optional<std::string> target;     // copy, move: the folder; duplicate: the new name
  std::optional<std::string> copy_name;  // copy only: the name in the folder
  std::string op_id;
  operations::OperationControl control;
  std::uint64_t bytes_total = 0;
  std::uint64_t files_total = 0;
  std::uint64_t bytes_before = 0;
  std::uint64_t files_before = 0;
  std::uint64_t item_bytes = 0;
  std::uint64_t item_count = 0;
  // Only the delete engine passes its trace: the set-up then runs as its
  // timed "shell_*" steps, and a cancel they see ends the run as cancelled.
  DeletePreparationTrace* diagnostics = nullptr;
};

Result<ShellOperationOutcome> run_shell_file_operation(const ShellOperationRequest& request);

// Appends "\n\nUsed by: " and the "{name} (PID {pid})" of the processes
// holding `path` to every text that says an item is in use by another
// program and does not name its holders yet. One lookup; nothing changes
// when nobody is found.
void annotate_in_use_failures(std::string_view path, FailureList& failures);

}  // namespace tx::fileops
