// The downloaded update package waiting to be installed, and the busy flag
// that keeps downloads, installs and discards from overlapping. A managed
// state, one per process.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/update_settings.h"
#include "shell/resource_table.h"

namespace tx::config {

struct PendingUpdatePackage {
  shell::ResourceId rid = 0;
  std::vector<std::uint8_t> bytes;  // as downloaded, already verified
};

struct AppUpdateSlot {
  std::optional<PendingUpdatePackage> pending;
  bool busy = false;
};

// The state's lock broke: an earlier holder failed while holding it.
struct UpdateStateBroken {};

class AppUpdateState {
 public:
  explicit AppUpdateState(UpdaterSettings settings = {}) : settings_(std::move(settings)) {}
  AppUpdateState(const AppUpdateState&) = delete;
  AppUpdateState& operator=(const AppUpdateState&) = delete;

  const UpdaterSettings& settings() const { return settings_; }

  // Runs fn on the slot under the lock. A throwing fn breaks the lock for
  // good, since the slot may be half changed; every later call is refused.
  template <class F>
  auto locked(F&& fn) -> std::expected<std::invoke_result_t<F, AppUpdateSlot&>, UpdateStateBroken> {
    using Result = std::invoke_result_t<F, AppUpdateSlot&>;
    std::lock_guard lock(mutex_);
    if (broken_) return std::unexpected(UpdateStateBroken{});
    try {
      if constexpr (std::is_void_v<Result>) {
        std::forward<F>(fn)(slot_);
        return {};
      } else {
        return std::forward<F>(fn)(slot_);
      }
    } catch (...) {
      broken_ = true;
      slot_.pending.reset();
      throw;
    }
  }

  bool broken() const {
    std::lock_guard lock(mutex_);
    return broken_;
  }

 private:
  const UpdaterSettings settings_;
  mutable std::mutex mutex_;
  bool broken_ = false;
  AppUpdateSlot slot_;
};

}  // namespace tx::config
