/*
 * Keeps the id-to-session map under its mutex and aborts sessions that leave it. Both store and
 * remove move the old session out under the lock and abort it after releasing it, so the shutdown
 * never holds up other lookups.
 */
#include "remote/remote_state.h"

namespace tx::remote {
namespace {

void abort_session(const RemoteSession& session) {
  std::visit([](const auto& s) { s->abort(); }, session);
}

}  // namespace

void RemoteSessionTable::store(const std::string& id, RemoteSession session) {
  std::optional<RemoteSession> replaced;
  {
    std::lock_guard lock(mutex_);
    // When the id is taken, try_emplace changes nothing, so the old session can still be moved out
    // before it is overwritten.
    auto [at, inserted] = sessions_.try_emplace(id, session);
    if (!inserted) {
      replaced = std::move(at->second);
      at->second = std::move(session);
    }
  }
  // Its connection closes when the last call holding it lets go.
  if (replaced) abort_session(*replaced);
}

void RemoteSessionTable::remove(const std::string& id) {
  std::optional<RemoteSession> removed;
  {
    std::lock_guard lock(mutex_);
    const auto found = sessions_.find(id);
    if (found == sessions_.end()) return;
    removed = std::move(found->second);
    sessions_.erase(found);
  }
  abort_session(*removed);
}

bool RemoteSessionTable::contains(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return sessions_.contains(id);
}

std::optional<RemoteSession> RemoteSessionTable::find(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto found = sessions_.find(id);
  if (found == sessions_.end()) return std::nullopt;
  // Copying the shared pointer keeps the session alive for the caller even if it is removed
  // meanwhile.
  return found->second;
}

}  // namespace tx::remote
