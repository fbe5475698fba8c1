// The operation queue's state, kept in memory only: every start of the
// application begins with an empty queue, no failures and no retired ids.
// Reached only under the queue lock (OperationRegistry); the operations here
// do list, map and set work and cannot fail.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "operations/stored_request.h"

namespace tx::operations {

// The request is the prepared operation as a JSON value, kept opaque and
// handed back unchanged.
struct QueueEntry {
  std::string id;
  StoredRequest request;
};

struct ClaimedQueueEntry {
  std::string id;
  StoredRequest request;
  bool head = false;  // claimed as head of the queue, not by id
};

struct QueueFailure {
  std::string id;
  std::string message;  // at most 2048 Unicode scalar values
};

struct OperationQueueState {
  std::deque<QueueEntry> pending;  // front first; new entries at the back
  std::deque<QueueFailure> failures;  // oldest first; at most 500
  std::optional<std::string> head;
  std::map<std::string, ClaimedQueueEntry, std::less<>> claimed;
  std::set<std::string, std::less<>> retired;  // only grows
  bool accepting = true;

  bool is_claimed_entry(std::string_view id) const { return claimed.contains(id); }
  bool is_retired_id(std::string_view id) const { return retired.contains(id); }
  // Retires the id when it is claimed; true when it was added.
  bool retire_claimed_entry(std::string_view id);
  // Removes the claimed entry; clears `head` when it named this head entry.
  bool remove_claimed_entry(std::string_view id);
  std::deque<QueueEntry> drain_pending_entries();
  void retire_id(std::string id) { retired.insert(std::move(id)); }
  void set_accepting(bool value) { accepting = value; }

  bool holds_work() const { return !pending.empty() || !claimed.empty(); }
};

}  // namespace tx::operations
