// Registering an operation id, claiming the record the queue prepared for
// it, unregistering and looking records up.
#include <memory>
#include <utility>

#include "operations/operation_registry.h"

namespace tx::operations {
namespace {

std::unexpected<Error> refuse(ErrorKind kind, std::string_view text) {
  return fail_text(kind, std::string(text));
}

// Records that only a page held: no command will end them.
bool held_only_by_page(const OperationControl& control) {
  return control.held_by_page().load() || control.held_by_preflight().load();
}

}  // namespace

Result<OperationControl> OperationRegistry::register_operation_control(std::string_view id) {
  return register_control(id, /*for_page=*/false);
}

Result<OperationControl> OperationRegistry::register_for_page(std::string_view id) {
  return register_control(id, /*for_page=*/true);
}

Result<OperationControl> OperationRegistry::register_control(std::string_view id, bool for_page) {
  // Everything a new id needs is made before any lock, so a failed
  // allocation leaves the tables as they were.
  OperationControl fresh;
  auto slot = std::make_shared<OperationPromptSlot>();
  std::string key(id);
  {
    auto controls = controls_.lock();
    if (update_installing_.load()) return refuse(ErrorKind::Busy, kUpdateOperationsActive);
    if (const auto found = controls->records.find(id); found != controls->records.end()) {
      const OperationControl& record = found->second;
      if (record.parent()) {
        if (record.cancelled().load() || !controls->records.contains(*record.parent())) {
          return refuse(ErrorKind::Cancelled, kCompositeCancelled);
        }
        // A failure after this point leaves `running` set.
        if (record.running().exchange(true)) return refuse(ErrorKind::Busy, kCompositeChildRunning);
        record.child_prepared().store(false);
      }
      const bool claimed = queue_.lock()->is_claimed_entry(id);
      const bool cancelled = record.cancelled().load();
      bool start_queued = false;
      if (!record.awaiting_admission().load()) {
        if (claimed && cancelled) return refuse(ErrorKind::Cancelled, kQueuedNotAdmitted);
        start_queued = claimed;
      } else {
        if (!claimed || cancelled) return refuse(ErrorKind::Cancelled, kQueuedNotAdmitted);
        start_queued = true;
      }
      if (start_queued && record.running().exchange(true)) {
        return refuse(ErrorKind::Busy, kQueuedAlreadyRunning);
      }
      record.awaiting_admission().store(false);
      // The command that does the work has taken the record over: it ends it.
      if (!for_page) {
        record.held_by_preflight().store(false);
        record.held_by_page().store(false);
      }
      return record;
    }
    if (close_state_.load() != AppCloseState::Open) {
      return refuse(ErrorKind::Cancelled, kApplicationClosing);
    }
    if (queue_.lock()->is_retired_id(id)) return refuse(ErrorKind::Cancelled, kQueuedOperationCancelled);
    fresh.held_by_page().store(for_page);
    controls->records.emplace(key, fresh);
  }
  try {
    auto prompts = prompts_.lock();
    prompts->slots.try_emplace(std::move(key), std::move(slot));
  } catch (...) {
    // Without its slot the record goes again, unless someone else's by now.
    auto controls = controls_.lock();
    if (const auto* record = controls->find(id); record && record->shares_flags_with(fresh)) {
      controls->records.erase(std::string(id));
    }
    throw;
  }
  return fresh;
}

void OperationRegistry::unregister_operation(std::string_view id) {
  unregister_if(id, nullptr);
}

bool OperationRegistry::unregister_if(std::string_view id,
                                      bool (*unclaimed)(const OperationControl&)) {
  {
    auto controls = controls_.lock();
    const auto found = controls->records.find(id);
    if (found == controls->records.end()) {
      if (unclaimed != nullptr) return false;
    } else {
      const OperationControl& record = found->second;
      if (unclaimed != nullptr && !unclaimed(record)) return false;
      if (record.parent()) {
        // The queue releases a composite child's record.
        record.running().store(false);
        return true;
      }
      // The queue finishes, abandons or resolves a claimed entry's record.
      if (queue_.lock()->is_claimed_entry(id) && !record.awaiting_admission().load()) {
        record.running().store(false);
        return true;
      }
      controls->records.erase(found);
    }
  }
  remove_prompt_slot(id);
  return true;
}

void OperationRegistry::remove_prompt_slot(std::string_view id) {
  auto prompts = prompts_.lock();
  if (const auto found = prompts->slots.find(id); found != prompts->slots.end()) {
    prompts->slots.erase(found);
  }
}

std::optional<OperationControl> OperationRegistry::get_operation_control(std::string_view id) const {
  auto controls = controls_.lock();
  const OperationControl* record = controls->find(id);
  if (record == nullptr) return std::nullopt;
  return *record;
}

bool OperationRegistry::is_operation_cancelled(std::string_view id) const {
  auto controls = controls_.lock();
  const OperationControl* record = controls->find(id);
  return record != nullptr && record->cancelled().load();
}

std::vector<std::string> OperationRegistry::release_page_operations() {
  std::vector<std::string> held;
  {
    auto controls = controls_.lock();
    for (const auto& [id, record] : controls->records) {
      if (held_only_by_page(record)) held.push_back(id);
    }
  }
  std::vector<std::string> released;
  for (const std::string& id : held) {
    cancel_operation_tree(id);
    // A command that took the record over in the meantime ends it itself.
    if (unregister_if(id, &held_only_by_page)) released.push_back(id);
  }
  return released;
}

}  // namespace tx::operations
