#include "remote/remote_state.h"

namespace tx::remote {

void RemoteSessionTable::store(const std::string& id, RemoteSession session) {
  std::lock_guard lock(mutex_);
  // The replaced session is released here, under the lock.
  sessions_.insert_or_assign(id, std::move(session));
}

void RemoteSessionTable::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  sessions_.erase(id);
}

bool RemoteSessionTable::contains(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return sessions_.contains(id);
}

}  // namespace tx::remote
