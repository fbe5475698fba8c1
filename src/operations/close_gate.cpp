// The questions the close protocol, the session end and the update install
// ask, and the close state's transitions. What counts as active differs:
//
//   question                      records           admissions        renderer marks  queue
//   app_close_status              any               any but "config"  yes             pending/claimed
//   commit_app_close              any               any               yes             pending/claimed
//   has_operations_for_shutdown   mutating ones     any               no              pending/claimed
//   update admission              any               any               yes             pending/claimed
#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "operations/operation_registry.h"

namespace tx::operations {
namespace {

// Configuration reads and writes do not hold the close's status.
constexpr std::string_view kConfigOperation = "config";

// Work that no worker will register or end any more once a close cancels.
bool abandoned_on_close(const OperationControl& control) {
  return control.awaiting_admission().load() || control.child_prepared().load() ||
         control.held_by_preflight().load() || control.held_by_page().load();
}

}  // namespace

Result<void> OperationRegistry::begin_app_close(bool cancel) {
  std::vector<std::string> ids;
  std::vector<std::pair<std::string, std::string>> prepared_children;  // child, parent
  {
    auto controls = controls_.lock();
    auto admissions = admissions_.lock();
    auto queue = queue_.lock();
    ids.reserve(controls->records.size());
    for (const auto& [id, control] : controls->records) ids.push_back(id);
    // Allocations come first, so what follows cannot leave half a change.
    std::set<std::string, std::less<>> to_retire;
    if (cancel) {
      for (const auto& [id, control] : controls->records) {
        const bool claimed = control.awaiting_admission().load() && queue->is_claimed_entry(id);
        if (claimed || control.child_prepared().load()) to_retire.insert(id);
        if (control.child_prepared().load() && control.parent()) {
          prepared_children.emplace_back(id, *control.parent());
        }
      }
    }
    close_state_.store(AppCloseState::Closing);
    queue->set_accepting(false);
    if (cancel) {
      queue->drain_pending_entries();
      for (const auto& [id, control] : controls->records) {
        if (!control.awaiting_admission().load()) continue;
        // Only the flag here: stop callbacks run in the cancel below, with
        // no lock held.
        control.cancelled().store(true);
        queue->remove_claimed_entry(id);
      }
      queue->retired.merge(to_retire);
    }
  }
  if (!cancel) return {};
  for (const std::string& id : ids) {
    cancel_operation_tree(id);
    unregister_if(id, &abandoned_on_close);
  }
  // Unregistering keeps a child's record for the queue to release. A parent
  // that runs still does (resolving it retires its children); a parent the
  // close just removed never will, so its children are released here, or
  // the close would wait for them for good.
  for (const auto& [child, parent] : prepared_children) {
    if (!get_operation_control(parent)) (void)release_composite_child(child);
  }
  return {};
}

bool OperationRegistry::app_close_status() const {
  auto controls = controls_.lock();
  auto admissions = admissions_.lock();
  if (!controls->records.empty()) return true;
  const bool admitted_work = std::ranges::any_of(
      admissions->entries, [](const auto& entry) { return entry.second.operation != kConfigOperation; });
  if (admitted_work || admissions->renderer_marks_set()) return true;
  return queue_.lock()->holds_work();
}

void OperationRegistry::abandon_app_close() {
  auto queue = queue_.lock();
  AppCloseState expected = AppCloseState::Closing;
  if (close_state_.compare_exchange_strong(expected, AppCloseState::Open)) queue->set_accepting(true);
}

Result<void> OperationRegistry::commit_app_close() {
  auto controls = controls_.lock();
  auto admissions = admissions_.lock();
  auto queue = queue_.lock();
  if (!controls->records.empty() || !admissions->entries.empty() ||
      admissions->renderer_marks_set() || queue->holds_work()) {
    return fail_text(ErrorKind::Busy, std::string(kCloseOperationsActive));
  }
  close_state_.store(AppCloseState::CloseCommitted);
  return {};
}

void OperationRegistry::roll_back_committed_close() {
  auto queue = queue_.lock();
  AppCloseState expected = AppCloseState::CloseCommitted;
  if (close_state_.compare_exchange_strong(expected, AppCloseState::Open)) {
    queue->set_accepting(true);
  }
}

bool OperationRegistry::is_exit_allowed() const {
  const AppCloseState state = close_state_.load();
  if (state == AppCloseState::CloseCommitted || state == AppCloseState::SessionEnded) return true;
  if (update_installing_.load()) return true;
  return admissions_.lock()->renderer_exit_pending;
}

bool OperationRegistry::has_operations_for_shutdown() const {
  auto controls = controls_.lock();
  auto admissions = admissions_.lock();
  // A registered search changes nothing and does not hold the session end.
  if (!admissions->entries.empty() || controls->any_mutating()) return true;
  return queue_.lock()->holds_work();
}

bool OperationRegistry::begin_update_install() {
  auto controls = controls_.lock();
  auto admissions = admissions_.lock();
  auto queue = queue_.lock();
  if (close_state_.load() != AppCloseState::Open || !controls->records.empty() ||
      !admissions->entries.empty() || admissions->renderer_marks_set() ||
      update_installing_.load() || queue->holds_work()) {
    return false;
  }
  update_installing_.store(true);
  return true;
}

Result<void> OperationRegistry::check_queue_accepting() const {
  if (!queue_.lock()->accepting) return fail_text(ErrorKind::Busy, std::string(kQueueClosing));
  return {};
}

}  // namespace tx::operations
