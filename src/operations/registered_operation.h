// What an engine holds while it does one operation's work: the id and kind,
// the phase it reported last, its stop token, its pause gate and its prompt
// slot, and its admission. Engines check, wait while paused, report and ask
// through this and nothing else (docs/architecture.md, "Operations").
//
//   auto admission = TX_TRY(acquire_operation_admission(registry, id, "copy",
//                                                      OperationPhase::Executing));
//   auto operation = TX_TRY(RegisteredOperation::open(registry, app, id, "copy",
//                                                     std::move(admission)));
//   operation.start(files, bytes);
//   for (item : items) {
//     if (operation.checkpoint()) break;          // cancelled (waits while paused)
//     ... operation.ask(question) on a collision ...
//     operation.report({.current_file = name, .counts = done});
//   }
//   return operation.finish(std::move(outcome));  // unregisters, then drops the admission
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "operations/admission_state.h"
#include "operations/control_table.h"
#include "operations/operation_types.h"
#include "operations/progress_throttle.h"
#include "records/file_operation_records.h"
#include "records/operation_prompt_records.h"

namespace tx::core {
class App;
}

namespace tx::operations {

class OperationRegistry;

// One progress report; the per-item byte counts go with a file copy.
struct ProgressReport {
  std::string current_file;
  ProgressCounts counts;
  std::optional<std::uint64_t> current_file_bytes_copied;
  std::optional<std::uint64_t> current_file_bytes_total;
};

class RegisteredOperation {
 public:
  // Registers the id (or takes over the record the interface or the queue
  // made for it). The admission, when given, is dropped after the id is
  // unregistered at the end.
  static Result<RegisteredOperation> open(OperationRegistry& registry, core::App& app,
                                          std::string id, std::string kind,
                                          OperationAdmission admission = {});
  RegisteredOperation(RegisteredOperation&& other) noexcept;
  RegisteredOperation& operator=(RegisteredOperation&&) = delete;
  // An operation left without finish() is still unregistered.
  ~RegisteredOperation();

  const std::string& id() const { return id_; }
  const std::string& kind() const { return kind_; }
  OperationPhase phase() const { return phase_; }
  const OperationControl& control() const { return control_; }
  // For blocking work: runtime.blocking(operation.stop_token(), fn).
  std::stop_token stop_token() const { return control_.stop_token(); }
  bool cancelled() const { return control_.cancelled().load(); }

  // "op-start" (preparing), then the phases the work enters.
  void start(std::uint64_t files_total, std::uint64_t bytes_total);
  void enter(OperationPhase phase);
  void report(const ProgressReport& progress);
  // Between items: waits while paused; true when the work must stop now.
  bool checkpoint();
  // The question, with this operation's id and kind filled in.
  Result<PromptAnswer> ask(records::OpPromptPayload question, bool tie_to_renderer = false);
  // Finalizing, "op-complete" and the unregistration; hands the result back.
  Result<records::FileOperationOutcome> finish(Result<records::FileOperationOutcome> result);

 private:
  RegisteredOperation(OperationRegistry& registry, core::App& app, std::string id,
                      std::string kind, OperationControl control, OperationAdmission admission);

  OperationRegistry* registry_;
  core::App* app_;
  std::string id_;
  std::string kind_;
  OperationControl control_;
  OperationAdmission admission_;
  OperationPhase phase_ = OperationPhase::Preparing;
  bool open_ = true;
};

}  // namespace tx::operations
