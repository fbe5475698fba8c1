// The process-wide managed states, registered once each at start-up in a
// fixed order and looked up by type from any thread afterwards.
#pragma once

#include <memory>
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
  ~ManagedStates() {
    while (!entries_.empty()) entries_.pop_back();
  }

  // Registering a type twice is a programming error that stops start-up.
  template <class S, class... Args>
  S& manage(Args&&... args) {
    if (find(typeid(S)) != nullptr) {
      throw std::logic_error("state for type '" + readable_type_name(typeid(S)) +
                             "' is already being managed");
    }
    auto holder = std::make_shared<S>(std::forward<Args>(args)...);
    S& state = *holder;
    entries_.push_back({std::type_index(typeid(S)), std::move(holder)});
    return state;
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
  void* find(const std::type_info& type) const {
    for (const auto& entry : entries_) {
      if (entry.type == type) return entry.state.get();
    }
    return nullptr;
  }
  std::vector<Entry> entries_;
};

}  // namespace tx::core
