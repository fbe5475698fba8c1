// The frame every registered file command runs (copy, copy-as, move, delete,
// duplicate): refuse parent-folder steps in the sources, take or make the
// operation id, register it, send "op-start", run the engine on the blocking
// pool, end the operation ("op-phase" finalizing, "op-complete",
// unregistration) and only then reply with the engine's outcome or its
// error text. The frame never builds or changes an outcome; each engine
// asks for its own admission while it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/call.h"
#include "core/runtime.h"
#include "operations/control_table.h"
#include "records/file_operation_records.h"

namespace tx::fileops {

inline constexpr std::string_view kParentNavigationRefused =
    "Parent-directory navigation entries cannot be used in file operations";

// Refuses a path with a component of exactly "..", split at "/" and at "\"
// (a backslash is an ordinary name character on Linux, but a path that
// would mean a parent step elsewhere is refused all the same).
Result<void> reject_parent_navigation_entries(std::span<const std::string> paths);

enum class FileCommandKind : std::uint8_t { Copy, Move, Delete, Duplicate };

// "copy", "move", "delete", "duplicate": the operation word of the events.
std::string_view file_operation_name(FileCommandKind kind);

// An optional boolean argument: only the JSON value true turns it on.
bool read_optional_flag(const core::Call& call, std::string_view key);

// What the engine gets: the operation id and the control registered for it.
// It runs on a blocking-pool thread until the operation has ended.
using FileOperationEngine = std::function<Result<records::FileOperationOutcome>(
    const std::string& op_id, const operations::OperationControl& control)>;

// What a journaled copy, move or duplicate tells its metadata receipt.
struct FileOperationReceipt {
  std::vector<std::string> sources;  // in the command's order
  std::string destination;           // the folder written into ("" for none)
  std::optional<std::string> new_name;
  bool keep_source = false;  // copy and duplicate
};

// The metadata journal lies above this layer: the application hands the
// receipt in. It runs on a blocking-pool thread.
using MetadataReceiptStep = std::function<Result<void>(
    core::App& app, const std::string& op_id, const FileOperationReceipt& receipt,
    const records::FileOperationOutcome& outcome)>;

struct FileOperationStart {
  FileCommandKind kind = FileCommandKind::Copy;
  std::optional<std::string> op_id;  // the interface's, used as given
  std::uint64_t files_total = 0;     // announced in "op-start"
  // With the flag and a step, the step runs after the engine returned an
  // outcome (complete, partial or cancelled) and before the operation ends,
  // so "op-complete" and the reply wait for it; its result and any failure
  // are dropped, and the reply stays the engine's.
  bool metadata_receipt = false;
  FileOperationReceipt receipt;
  MetadataReceiptStep receipt_step;
};

// Steps after the arguments were read and checked; replies exactly once
// (registration refused, the engine's error text, or its outcome). The
// arguments are references to the handler's named locals: GCC 12 destroys
// temporaries of an awaited expression twice (core/runtime.h).
core::Task<void> run_file_operation(core::Call& call, FileOperationStart& start,
                                    FileOperationEngine& engine);

}  // namespace tx::fileops
