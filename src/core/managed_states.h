// The process-wide managed states, registered once each at start-up in a
// fixed order and looked up by type from any thread afterwards.
#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

namespace tx::core {

std::string readable_type_name(const std::type_info& type);

class ManagedStates {
 public:
  ManagedStates() = default;
  ManagedStates(const ManagedStates&) = delete;
  ManagedStates& operator=(const ManagedStates&) = delete;
  // States go in reverse order of registration.
  // A state's destructor may still look others up (a worker thread it joins
  // does), so each leaves the list before it is destroyed, outside the lock.
  ~ManagedStates() {
    for (;;) {
      std::shared_ptr<void> last;
      {
        std::lock_guard lock(mutex_);
        if (entries_.empty()) break;
        last = std::move(entries_.back().state);
        entries_.pop_back();
      }
      last.reset();
    }
  }

  // Registering a type twice is a programming error that stops start-up.
  template <class S, class... Args>
  S& manage(Args&&... args) {
    auto holder = std::make_shared<S>(std::forward<Args>(args)...);
    S& state = *holder;
    if (!insert(typeid(S), std::move(holder))) {
      throw std::logic_error("state for type '" + readable_type_name(typeid(S)) +
                             "' is already being managed");
    }
    return state;
  }

  // Registration on the running application (the setup steps): answers
  // whether the type was new; a repeated type keeps its first state.
  template <class S, class... Args>
  bool try_manage(Args&&... args) {
    return insert(typeid(S), std::make_shared<S>(std::forward<Args>(args)...));
  }

  // Null when the type was never registered.
  template <class S>
  S* find() const {
    return static_cast<S*>(find(typeid(S)));
  }

 private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> state;
  };
  // States can join while commands run (the setup steps register theirs
  // after the first calls may have arrived), so the list has a lock; the
  // states themselves never move.
  void* find(const std::type_info& type) const {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
      if (entry.type == type) return entry.state.get();
    }
    return nullptr;
  }
  bool insert(const std::type_info& type, std::shared_ptr<void> state) {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_)
      if (entry.type == type) return false;
    entries_.push_back({std::type_index(type), std::move(state)});
    return true;
  }
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace tx::core
