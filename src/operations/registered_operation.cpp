/*
 * Ties one registered operation id to an object and sends the operation's events under that id and
 * kind. The object exists only once registration has succeeded, and it then owes the registry one
 * unregistration, paid by finish() or else by the destructor. Work runs from start() through
 * checkpoint(), report() and ask() to finish(), an order left to the caller.
 */
#include "operations/registered_operation.h"

#include <utility>

#include "operations/operation_events.h"
#include "operations/operation_registry.h"

namespace tx::operations {

Result<RegisteredOperation> RegisteredOperation::open(OperationRegistry& registry, core::App& app,
                                                      std::string id, std::string kind,
                                                      OperationAdmission admission) {
  // Registers before id is moved below; a refusal returns before any object exists, so no
  // destructor ends a record that belongs to someone else.
  OperationControl control = TX_TRY(registry.register_operation_control(id));
  return RegisteredOperation(registry, app, std::move(id), std::move(kind), std::move(control),
                             std::move(admission));
}

RegisteredOperation::RegisteredOperation(OperationRegistry& registry, core::App& app,
                                         std::string id, std::string kind,
                                         OperationControl control, OperationAdmission admission)
    : registry_(&registry),
      app_(&app),
      id_(std::move(id)),
      kind_(std::move(kind)),
      control_(std::move(control)),
      admission_(std::move(admission)) {}

RegisteredOperation::RegisteredOperation(RegisteredOperation&& other) noexcept
    : registry_(other.registry_),
      app_(other.app_),
      id_(std::move(other.id_)),
      kind_(std::move(other.kind_)),
      control_(other.control_),
      admission_(std::move(other.admission_)),
      phase_(other.phase_),
      open_(std::exchange(other.open_, false)) {}

RegisteredOperation::~RegisteredOperation() {
  // The body runs before the members are destroyed, so the admission goes after the id, as in
  // finish().
  if (open_) registry_->unregister_operation(id_);
}

void RegisteredOperation::start(std::uint64_t files_total, std::uint64_t bytes_total) {
  phase_ = OperationPhase::Preparing;
  emit_operation_start(*app_, id_, kind_, files_total, bytes_total);
}

void RegisteredOperation::enter(OperationPhase phase) {
  phase_ = phase;
  emit_operation_phase(*app_, id_, kind_, phase);
}

void RegisteredOperation::report(const ProgressReport& progress) {
  // Changes the phase kept here without sending a phase event.
  phase_ = OperationPhase::Executing;
  // One count is enough to choose the file event; the absent one is sent as 0.
  if (progress.current_file_bytes_copied || progress.current_file_bytes_total) {
    emit_operation_file_progress(*app_, id_, kind_, progress.current_file, progress.counts,
                                 progress.current_file_bytes_copied.value_or(0),
                                 progress.current_file_bytes_total.value_or(0));
  } else {
    emit_operation_progress(*app_, id_, kind_, progress.current_file, progress.counts);
  }
}

bool RegisteredOperation::checkpoint() {
  return wait_at_pause_point(control_, *app_, id_, registry_->clock());
}

Result<PromptAnswer> RegisteredOperation::ask(records::OpPromptPayload question,
                                              bool tie_to_renderer) {
  // Overwrites whatever the caller has put there, so a question goes out under this operation's
  // id.
  question.op_id = id_;
  question.operation = kind_;
  return registry_->request_operation_prompt(*app_, id_, std::move(question), tie_to_renderer);
}

Result<records::FileOperationOutcome> RegisteredOperation::finish(
    Result<records::FileOperationOutcome> result) {
  // Keeps the destructor from unregistering again, when the id could already belong to a newer
  // record.
  open_ = false;
  phase_ = OperationPhase::Terminal;
  auto finished = finish_registered_operation(*registry_, id_, *app_, kind_, std::move(result));
  // Released now rather than at destruction, since the caller may keep the object after finishing.
  admission_.release();
  return finished;
}

}  // namespace tx::operations
