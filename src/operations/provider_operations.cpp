/*
 * Holds the admissions of running provider operations in a table guarded by one mutex. Beginning
 * an operation registers, admits, stores and announces it in that order. Both ways of ending first
 * take entries out under the mutex and do the rest outside it, so an entry is completed by
 * whichever caller took it. Checkpoints bypass the table and rely on the registry's record alone.
 */
#include "operations/provider_operations.h"

#include <array>
#include <algorithm>
#include <utility>

#include "core/app.h"
#include "operations/operation_events.h"

namespace tx::operations {
namespace {

constexpr std::array<std::string_view, 5> kProviderOperationWords = {"copy", "move", "delete",
                                                                     "rename", "mkdir"};
// The admission's operation name: what the close and the watchdog list.
constexpr std::string_view kProviderAdmission = "provider";

}  // namespace

Result<void> ProviderOperations::begin(core::App& app, OperationRegistry& registry,
                                       std::string_view op_id, std::string_view operation,
                                       std::uint64_t files_total) {
  // Checked before anything is locked or registered, so a refused word leaves nothing to undo.
  if (std::ranges::find(kProviderOperationWords, operation) == kProviderOperationWords.end()) {
    return fail_text(ErrorKind::Invalid, "Invalid provider operation");
  }
  // Both copies are made before registration, so a failed allocation here leaves no record behind.
  std::string key(op_id);
  std::string word(operation);
  std::lock_guard lock(mutex_);
  if (active_.contains(op_id)) {
    return fail_text(ErrorKind::Exists, "Provider operation already active");
  }
  // The record stays in the registry's table; later commands find it by id.
  TX_TRY(registry.register_operation_control(op_id));
  auto admission = registry.admit(op_id, kProviderAdmission, OperationPhase::Executing);
  if (!admission) {
    // Takes back the registration just made; otherwise the id would stay registered without an
    // operation behind it.
    registry.unregister_operation(op_id);
    return fail(admission_refused(admission.error()));
  }
  active_.emplace(std::move(key), Active{std::move(word), std::move(*admission)});
  // Still under the mutex: a finish for this id cannot find the entry until the start has been
  // sent.
  emit_operation_start(app, op_id, operation, files_total, 0);
  return {};
}

bool ProviderOperations::is_active(std::string_view op_id) const {
  std::lock_guard lock(mutex_);
  return active_.contains(op_id);
}

Result<void> ProviderOperations::finish(core::App& app, OperationRegistry& registry,
                                        OpCompletePayload completion) {
  // Copied because the completion is moved away before the id is needed for unregistering.
  const std::string op_id = completion.op_id;
  std::optional<Active> ended;
  {
    std::lock_guard lock(mutex_);
    const auto found = active_.find(op_id);
    if (found == active_.end()) {
      return fail_text(ErrorKind::NotFound, std::string(kProviderNoLongerActive));
    }
    // Moving the entry out keeps its admission alive past the erase and the end of the lock.
    ended.emplace(std::move(found->second));
    active_.erase(found);
  }
  // The admission goes last, so closing and update installation stay held off until the completion
  // is reported and the id is unregistered.
  complete_operation(app, std::move(completion));
  registry.unregister_operation(op_id);
  ended->admission.release();
  return {};
}

std::vector<std::string> ProviderOperations::end_for_new_page(core::App& app,
                                                              OperationRegistry& registry) {
  std::vector<std::pair<std::string, Active>> ended;
  {
    std::lock_guard lock(mutex_);
    ended.reserve(active_.size());
    // The ids are copied, as map keys cannot be moved from, while the admissions move. Clearing
    // the table afterwards then drops only emptied entries.
    for (auto& [id, active] : active_) ended.emplace_back(id, std::move(active));
    active_.clear();
  }
  std::vector<std::string> ids;
  ids.reserve(ended.size());
  for (auto& [id, active] : ended) {
    // Must come before unregistering, because the cancel finds the record by id and does nothing
    // without one.
    registry.cancel_operation_tree(id);
    // The page sent no completion, so the operation's word comes from its begin.
    complete_operation(app, {.op_id = id, .operation = active.operation, .user_cancelled = true});
    registry.unregister_operation(id);
    active.admission.release();
    // Moved only now, since the calls above still use the id.
    ids.push_back(std::move(id));
  }
  return ids;
}

Result<void> checkpoint_provider_operation(core::App& app, OperationRegistry& registry,
                                           std::string_view op_id, std::string_view operation,
                                           std::string_view current_item,
                                           std::uint64_t files_processed, std::uint64_t files_total) {
  // Tells an id that is not registered from a cancelled one, so the two get different errors.
  if (!registry.get_operation_control(op_id)) {
    return fail_text(ErrorKind::NotFound, std::string(kProviderNoLongerActive));
  }
  // A true result means cancelled, whether or not there was a pause; progress is then not
  // reported.
  if (registry.wait_while_operation_paused(app, op_id)) {
    return fail_text(ErrorKind::Cancelled, "Operation cancelled");
  }
  emit_operation_progress(app, op_id, operation, current_item,
                          {.files_completed = files_processed, .files_total = files_total});
  return {};
}

void end_provider_operations_of_old_page(core::App& app) {
  auto* registry = app.states().find<OperationRegistry>();
  auto* providers = app.states().find<ProviderOperations>();
  // Without both states there is nothing to end, and the hook does nothing. The ids that were
  // ended are not used here.
  if (registry != nullptr && providers != nullptr) providers->end_for_new_page(app, *registry);
}

}  // namespace tx::operations
