/*
 * Edits the queue's claims, retired ids and pending entries in place; retiring an id leaves its
 * claim standing until that is removed separately.
 */
#include "operations/operation_queue_state.h"

namespace tx::operations {

bool OperationQueueState::retire_claimed_entry(std::string_view id) {
  if (!is_claimed_entry(id)) return false;
  return retired.emplace(id).second;
}

bool OperationQueueState::remove_claimed_entry(std::string_view id) {
  const auto found = claimed.find(id);
  if (found == claimed.end()) return false;
  // Must precede the erase, which destroys the entry's flag.
  if (found->second.head && head == id) head.reset();
  claimed.erase(found);
  return true;
}

std::deque<QueueEntry> OperationQueueState::drain_pending_entries() {
  std::deque<QueueEntry> drained;
  drained.swap(pending);
  return drained;
}

}  // namespace tx::operations
