// The queue's operations on the registry: enqueueing, the two claims,
// reordering and removing pending entries, composite children, failure
// records, and the three ways a claimed entry ends (finish, abandon,
// resolve).
//
// Locks: control table, admission state (enqueue only), queue, prompt
// registry, in that order. Enqueue and prepare_child hold all of theirs at
// once; the others let go of the queue and the control table before they
// drop an id's prompt slot. Nothing here touches the file system.
#include <algorithm>
#include <memory>
#include <utility>

#include "operations/operation_registry.h"

namespace tx::operations {
namespace {

constexpr std::size_t kMaxFailureRecords = 500;
constexpr std::size_t kMaxFailureCharacters = 2048;

std::unexpected<Error> refuse_queue_call(ErrorKind kind, std::string_view text) {
  return fail_text(kind, std::string(text));
}

// Callers hold the queue lock from this search until they are done with the iterator; any change
// to the deque may invalidate it.
auto find_pending(std::deque<QueueEntry>& pending, std::string_view id) {
  return std::ranges::find_if(pending, [&](const QueueEntry& entry) { return entry.id == id; });
}

// The first `limit` Unicode scalar values of well-formed UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t limit) {
  std::size_t characters = 0;
  for (std::size_t index = 0; index < text.size(); ++index) {
    const auto byte = static_cast<unsigned char>(text[index]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
    // Cuts only at the first byte of a character, so none is split: with limit 2, "aéb" is cut at
    // index 3 and keeps both bytes of é.
    if (characters == limit) return text.substr(0, index);
    ++characters;
  }
  return text;
}

// The claim's test of the entry's record: still the queue's, still waiting
// for its operation, not cancelled.
bool admission_still_valid(const OperationControl* control) {
  return control != nullptr && control->awaiting_admission().load() &&
         !control->cancelled().load();
}

}  // namespace

// Adds the entry to the pending list together with its control record and prompt slot, all three
// or none. The locks are held to the end, so the checks and the insertions are one step to other
// callers.
Result<void> OperationRegistry::enqueue_operation(std::string id, StoredRequest request) {
  // Made before any lock: a failed allocation leaves every table as it was.
  OperationControl control;
  control.mutating().store(true);
  // This flag marks a record as waiting in the queue: claim_next_queued_operation does not wait
  // for such a record, and a claim is valid only while it is set.
  control.awaiting_admission().store(true);
  auto slot = std::make_shared<OperationPromptSlot>();
  std::string control_key = id;
  std::string slot_key = id;

  auto controls = controls_.lock();
  auto admissions = admissions_.lock();
  auto queue = queue_.lock();
  auto prompts = prompts_.lock();
  if (close_state_.load() != AppCloseState::Open || update_installing_.load()) {
    return refuse_queue_call(ErrorKind::Cancelled, kApplicationClosingOrUpdating);
  }
  if (controls->records.contains(id)) return refuse_queue_call(ErrorKind::Exists, kOperationIdActive);
  if (!queue->accepting) return refuse_queue_call(ErrorKind::Busy, kQueueClosing);
  if (id.empty() || queue->is_retired_id(id) || queue->is_claimed_entry(id) ||
      find_pending(queue->pending, id) != queue->pending.end()) {
    return refuse_queue_call(ErrorKind::Invalid, kInvalidOrDuplicateQueueOperation);
  }
  // id is moved from here on; the copies made above serve as keys, and the rollback reads the id
  // from the new entry.
  queue->pending.push_back({std::move(id), std::move(request)});
  try {
    controls->records.emplace(std::move(control_key), control);
    prompts->slots.try_emplace(std::move(slot_key), std::move(slot));
  } catch (...) {
    // The queue lock is still held, so back() is the entry just added. Erasing a record that was
    // never inserted does nothing.
    controls->records.erase(queue->pending.back().id);
    queue->pending.pop_back();
    throw;
  }
  return {};
}

// Gives the front entry as the head, nothing while something must end first or the list is empty,
// and an error when the entry was no longer valid. In the last case the entry has already left the
// pending list.
Result<std::optional<QueueEntry>> OperationRegistry::claim_next_queued_operation() {
  std::optional<QueueEntry> entry;
  {
    auto controls = controls_.lock();
    auto queue = queue_.lock();
    for (const auto& [id, control] : controls->records) {
      // Waiting records do not hold the queue back, and entries claimed by id run beside it; the
      // head is covered by the test after the loop.
      if (control.awaiting_admission().load() || queue->is_claimed_entry(id)) continue;
      // Registered but not started yet, or changing files: it runs first.
      if (!control.started().load() || control.mutating().load()) return std::nullopt;
    }
    if (queue->head || queue->pending.empty()) return std::nullopt;
    QueueEntry& front = queue->pending.front();
    // The claimed table keeps its own copy of the request for snapshot_operation_queue, so it is
    // taken before front is moved out below.
    queue->claimed.try_emplace(front.id, ClaimedQueueEntry{front.id, front.request, true});
    queue->head = front.id;
    entry = std::move(front);
    queue->pending.pop_front();
    // The claim comes before the test, so an entry cancelled while pending is taken out as well
    // rather than blocking the front.
    if (admission_still_valid(controls->find(entry->id))) return entry;
    drop_invalid_claim(*controls, *queue, entry->id);
  }
  remove_prompt_slot(entry->id);
  return refuse_queue_call(ErrorKind::Cancelled, kQueuedAdmissionInvalid);
}

// Takes one entry out of turn: neither the head nor other running operations are looked at, and
// head is not set. An id that is not pending gives nothing rather than an error.
Result<std::optional<QueueEntry>> OperationRegistry::claim_queued_operation(std::string_view id) {
  std::optional<QueueEntry> entry;
  {
    auto controls = controls_.lock();
    auto queue = queue_.lock();
    if (!queue->accepting) return std::nullopt;
    const auto found = find_pending(queue->pending, id);
    if (found == queue->pending.end()) return std::nullopt;
    queue->claimed.try_emplace(found->id, ClaimedQueueEntry{found->id, found->request, false});
    entry = std::move(*found);
    queue->pending.erase(found);
    if (admission_still_valid(controls->find(id))) return entry;
    drop_invalid_claim(*controls, *queue, id);
  }
  remove_prompt_slot(id);
  return refuse_queue_call(ErrorKind::Cancelled, kQueuedAdmissionInvalid);
}

// The entry leaves the queue without being retired, and so does the record
// the queue made for it: the id is absent again and may be queued anew, and
// no close waits for a record no one will end.
void OperationRegistry::drop_invalid_claim(ControlTable& controls, OperationQueueState& queue,
                                           std::string_view id) {
  queue.remove_claimed_entry(id);
  const auto found = controls.records.find(id);
  if (found == controls.records.end()) return;
  const OperationControl& record = found->second;
  // A record that is neither waiting nor cancelled stays in the table; only the claim is dropped.
  if (record.awaiting_admission().load() || record.cancelled().load()) {
    record.cancelled().store(true);
    controls.records.erase(found);
  }
}

// Gives false when either id is not pending, for example because it was claimed meanwhile; moving
// an entry before itself succeeds without a change.
Result<bool> OperationRegistry::move_queued_operation(std::string_view id, std::string_view before) {
  auto queue = queue_.lock();
  if (close_state_.load() != AppCloseState::Open) {
    return refuse_queue_call(ErrorKind::Cancelled, kApplicationClosing);
  }
  auto& pending = queue->pending;
  const auto moving = find_pending(pending, id);
  const auto target = find_pending(pending, before);
  if (moving == pending.end() || target == pending.end()) return false;
  if (moving == target) return true;
  // A rotation keeps every other entry in its order: the moving entry ends
  // up directly in front of `before`.
  if (moving < target) {
    // In A B C D, moving A before D rotates A B C into B C A.
    std::rotate(moving, moving + 1, target);
  } else {
    std::rotate(target, moving, moving + 1);
  }
  return true;
}

// Works only on pending entries and gives false for a claimed one. The id is not retired, so it
// can be queued again.
bool OperationRegistry::remove_queued_operation(std::string_view id) {
  std::optional<OperationControl> removed;
  {
    auto controls = controls_.lock();
    auto queue = queue_.lock();
    const auto found = find_pending(queue->pending, id);
    if (found == queue->pending.end()) return false;
    queue->pending.erase(found);
    if (const auto record = controls->records.find(id); record != controls->records.end()) {
      removed = record->second;
      controls->records.erase(record);
    }
  }
  // Stop callbacks run in the cancel: no lock is held.
  if (removed) removed->cancel();
  remove_prompt_slot(id);
  return true;
}

// Registers a step of a composite under its own id while the parent is claimed, uncancelled and
// still awaiting admission. The child gets its own record and slot but no queue entry.
Result<void> OperationRegistry::prepare_composite_child(std::string_view parent,
                                                        std::string_view child) {
  std::string control_key(child);
  std::string slot_key(child);
  auto slot = std::make_shared<OperationPromptSlot>();

  auto controls = controls_.lock();
  auto queue = queue_.lock();
  auto prompts = prompts_.lock();
  if (child.empty() || controls->records.contains(child) || queue->is_retired_id(child) ||
      queue->is_claimed_entry(child)) {
    return refuse_queue_call(ErrorKind::Invalid, kInvalidChildId);
  }
  const OperationControl* parent_control = controls->find(parent);
  if (!admission_still_valid(parent_control) || !queue->is_claimed_entry(parent)) {
    return refuse_queue_call(ErrorKind::Cancelled, kCompositeNoLongerActive);
  }
  OperationControl control = OperationControl::child_of(*parent_control, std::string(parent));
  control.child_prepared().store(true);
  control.mutating().store(true);
  controls->records.emplace(std::move(control_key), std::move(control));
  try {
    prompts->slots.try_emplace(std::move(slot_key), std::move(slot));
  } catch (...) {
    controls->records.erase(std::string(child));
    throw;
  }
  return {};
}

// A child with no record counts as released, so a repeated call succeeds. A record without a
// parent is refused like a running one, as it belongs to no composite.
Result<void> OperationRegistry::release_composite_child(std::string_view child) {
  {
    auto controls = controls_.lock();
    auto queue = queue_.lock();
    const auto found = controls->records.find(child);
    if (found != controls->records.end()) {
      const OperationControl& record = found->second;
      if (!record.parent() || record.running().load()) {
        return refuse_queue_call(ErrorKind::Busy, kChildStillActive);
      }
      queue->retire_id(std::string(child));
      controls->records.erase(found);
    }
  }
  remove_prompt_slot(child);
  return {};
}

// Works only while the entry is claimed, so a failure has to be recorded before finish, abandon or
// resolve removes the claim.
Result<void> OperationRegistry::record_queue_failure(std::string_view id, std::string_view message) {
  QueueFailure failure{std::string(id), std::string(first_characters(message, kMaxFailureCharacters))};
  auto queue = queue_.lock();
  if (!queue->is_claimed_entry(id)) return refuse_queue_call(ErrorKind::NotFound, kQueuedNoLongerActive);
  auto& failures = queue->failures;
  // A second failure of one id replaces the first and moves to the back as the newest.
  std::erase_if(failures, [&](const QueueFailure& record) { return record.id == id; });
  failures.push_back(std::move(failure));
  while (failures.size() > kMaxFailureRecords) failures.pop_front();
  return {};
}

// Needs no claim, so failures of ended entries can be dismissed; an unknown id changes nothing.
void OperationRegistry::dismiss_queue_failure(std::string_view id) {
  auto queue = queue_.lock();
  std::erase_if(queue->failures, [&](const QueueFailure& record) { return record.id == id; });
}

// The normal end of a claim. The record may be gone already, since finish_registered_operation
// unregisters the id; then only the claim is retired and removed.
Result<bool> OperationRegistry::finish_queued_operation(std::string_view id) {
  {
    auto controls = controls_.lock();
    auto queue = queue_.lock();
    const auto found = controls->records.find(id);
    if (found != controls->records.end() &&
        (found->second.awaiting_admission().load() || found->second.running().load())) {
      // An entry whose operation never started still has awaiting_admission set and must go
      // through abandon or resolve.
      return refuse_queue_call(ErrorKind::Busy, kOperationStillActive);
    }
    if (!queue->is_claimed_entry(id)) return false;
    queue->retire_id(std::string(id));
    queue->remove_claimed_entry(id);
    if (found != controls->records.end()) controls->records.erase(found);
  }
  remove_prompt_slot(id);
  return true;
}

// Ends a claim whose operation was never admitted. Gives false once the record is gone or
// admitted.
Result<bool> OperationRegistry::abandon_queued_operation(std::string_view id) {
  std::optional<OperationControl> abandoned;
  {
    auto controls = controls_.lock();
    auto queue = queue_.lock();
    const auto found = controls->records.find(id);
    if (found == controls->records.end() || !found->second.awaiting_admission().load() ||
        !queue->is_claimed_entry(id)) {
      return false;
    }
    // Children share the parent's cancel flag and refer to it by id, so they must be released
    // before it goes.
    const bool has_child = std::ranges::any_of(controls->records, [&](const auto& record) {
      return record.second.parent() && *record.second.parent() == id;
    });
    if (has_child) return refuse_queue_call(ErrorKind::Busy, kCompositeHasActiveChild);
    abandoned = found->second;
    abandoned->cancelled().store(true);
    controls->records.erase(found);
    queue->retire_claimed_entry(id);
    queue->remove_claimed_entry(id);
  }
  abandoned->cancel();
  remove_prompt_slot(id);
  return true;
}

// Ends a claim together with its children, provided none of them is running. Unlike finish it
// accepts an entry still awaiting admission, and unlike abandon one with children or without a
// record.
Result<bool> OperationRegistry::resolve_interrupted_operation(std::string_view id) {
  std::vector<std::string> children;
  std::optional<OperationControl> resolved;
  {
    auto controls = controls_.lock();
    auto queue = queue_.lock();
    if (!queue->is_claimed_entry(id)) return false;
    children = controls->children_of(id);
    const OperationControl* record = controls->find(id);
    const bool running =
        (record != nullptr && record->running().load()) ||
        std::ranges::any_of(children, [&](const std::string& child) {
          return controls->find(child)->running().load();
        });
    if (running) return refuse_queue_call(ErrorKind::Busy, kOperationStillActive);
    // Allocations first: what follows cannot fail halfway.
    std::string retired_id(id);
    // A second list, because the loop below moves its strings away and the first is needed for the
    // prompt slots.
    std::vector<std::string> retired_children = children;
    if (record != nullptr) {
      resolved = *record;
      record->cancelled().store(true);  // every child shares the flag
    }
    for (std::string& child : retired_children) {
      controls->records.erase(child);
      queue->retire_id(std::move(child));
    }
    queue->retire_id(std::move(retired_id));
    queue->remove_claimed_entry(id);
    if (record != nullptr) controls->records.erase(std::string(id));
  }
  if (resolved) resolved->cancel();
  remove_prompt_slot(id);
  for (const std::string& child : children) remove_prompt_slot(child);
  return true;
}

// Copies everything under one queue lock, so an entry cannot show up as both pending and running.
// The running list holds every claimed entry, started or not.
QueueSnapshot OperationRegistry::snapshot_operation_queue() const {
  QueueSnapshot snapshot;
  auto queue = queue_.lock();
  snapshot.pending.reserve(queue->pending.size());
  for (const QueueEntry& entry : queue->pending) snapshot.pending.push_back({entry.id, entry.request});
  snapshot.running.reserve(queue->claimed.size());
  for (const auto& [id, entry] : queue->claimed) snapshot.running.push_back({id, entry.request});
  snapshot.failures.reserve(queue->failures.size());
  for (const QueueFailure& failure : queue->failures) {
    snapshot.failures.push_back({failure.id, failure.message});
  }
  return snapshot;
}

}  // namespace tx::operations
