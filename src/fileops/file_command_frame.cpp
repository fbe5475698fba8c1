/*
 * Takes a file command from its start record to its reply, with the engine and the receipt step on
 * the runtime's blocking pool. The operation id ties the steps together: registering it yields the
 * control the engine receives, and the events, the receipt and the finishing call carry it. An
 * engine failure travels as a Result until the operation is finished, and only then becomes a
 * CommandError. The path check stands apart: run_file_operation does not call it, so a caller has
 * to do so beforehand.
 */
#include "fileops/file_command_frame.h"

#include <fmt/format.h>

#include <exception>

#include "core/runtime.h"
#include "operations/operation_events.h"
#include "operations/operation_registry.h"

namespace tx::fileops {
namespace {

// Compares whole components, so "a/../b" and "a\.." match while "a..b" and "..." do not; an empty
// path is one empty component and passes.
bool navigates_to_parent(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find_first_of("/\\", start);
    const std::string_view component =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (component == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

std::string_view operation_id_prefix(FileCommandKind kind) {
  switch (kind) {
    case FileCommandKind::Copy:
      return "copy-";
    case FileCommandKind::Move:
      return "move-";
    case FileCommandKind::Delete:
      return "delete-";
    case FileCommandKind::Duplicate:
      return "duplicate-";
  }
  return "file-";
}

}  // namespace

Result<void> reject_parent_navigation_entries(std::span<const std::string> paths) {
  for (const std::string& path : paths) {
    if (navigates_to_parent(path)) {
      return fail_text(ErrorKind::Invalid, std::string(kParentNavigationRefused));
    }
  }
  return {};
}

std::string_view file_operation_name(FileCommandKind kind) {
  switch (kind) {
    case FileCommandKind::Copy:
      return "copy";
    case FileCommandKind::Move:
      return "move";
    case FileCommandKind::Delete:
      return "delete";
    case FileCommandKind::Duplicate:
      return "duplicate";
  }
  return "copy";
}

bool read_optional_flag(const core::Call& call, std::string_view key) {
  return call.optional_arg<bool>(key).value_or(false);
}

core::Task<void> run_file_operation(core::Call& call, FileOperationStart& start,
                                    FileOperationEngine& engine) {
  auto& registry = call.state<operations::OperationRegistry>();
  core::App& app = call.app();
  const std::string_view operation = file_operation_name(start.kind);
  // Moves the id out of `start`, so only the local `op_id` may be used from here on.
  std::string op_id = start.op_id ? std::move(*start.op_id)
                                  : registry.make_operation_id(operation_id_prefix(start.kind));
  // Registered before "op-start" is sent, so a refused id throws without having announced an
  // operation.
  auto control = registry.register_operation_control(op_id);
  if (!control) throw CommandError(control.error().text());
  operations::emit_operation_start(app, op_id, operation, start.files_total, 0);

  // A failure that escapes the engine still ends the operation, as its
  // error text.
  auto work = [engine = std::move(engine), op_id,
               control = *control]() -> Result<records::FileOperationOutcome> {
    try {
      return engine(op_id, control);
    } catch (const std::exception& failure) {
      return fail_text(ErrorKind::Other, fmt::format("Task failed: {}", failure.what()));
    }
  };
  Result<records::FileOperationOutcome> result = co_await app.runtime().blocking(std::move(work));
  if (start.metadata_receipt && start.receipt_step && result) {
    // Capturing locals by reference holds because the coroutine stays suspended, with its frame
    // alive, until the step has run.
    auto receipt = [&app, &op_id, &start, &result]() {
      try {
        static_cast<void>(start.receipt_step(app, op_id, start.receipt, *result));
      } catch (...) {  // the receipt never changes the command's reply
      }
    };
    co_await app.runtime().blocking(std::move(receipt));
  }
  // Has to follow the receipt step, which still reads the outcome that is moved away here.
  auto finished =
      operations::finish_registered_operation(registry, op_id, app, operation, std::move(result));
  if (!finished) throw CommandError(finished.error().text());
  call.reply(*finished);
}

}  // namespace tx::fileops
