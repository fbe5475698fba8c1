/*
 * Keeps callbacks under a lock until the stop is raised, then runs them outside it.
 */
#include "share/media_stop.h"

#include <vector>

namespace tx::share {

MediaStop::Listener::~Listener() {
  // Zero marks a default or moved-from listener, which has nothing to remove.
  if (id_ == 0) return;
  if (auto stop = stop_.lock()) {
    std::lock_guard guard(stop->lock_);
    stop->listeners_.erase(id_);
  }
}

void MediaStop::raise() {
  std::map<std::uint64_t, std::function<void()>> listeners;
  {
    std::lock_guard guard(lock_);
    if (raised_) return;
    raised_ = true;
    // Taken out under the lock but called after it, so a callback may itself use `raised` or
    // `on_raise` without deadlock.
    listeners.swap(listeners_);
  }
  for (auto& [id, fn] : listeners) fn();
}

bool MediaStop::raised() const {
  std::lock_guard guard(lock_);
  return raised_;
}

MediaStop::Listener MediaStop::on_raise(std::function<void()> fn) {
  {
    std::unique_lock guard(lock_);
    if (!raised_) {
      const std::uint64_t id = next_id_++;
      listeners_.emplace(id, std::move(fn));
      return Listener(weak_from_this(), id);
    }
  }
  fn();
  return Listener();
}

}  // namespace tx::share
