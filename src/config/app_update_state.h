// The downloaded update package waiting to be installed, and the busy flag
// that keeps downloads, installs and discards from overlapping. A managed
// state, one per process.
#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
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
inline constexpr std::string_view kUpdateStateUnavailable = "UPDATE_STATE_UNAVAILABLE";

namespace detail {
// A body's value as a Result; a body that gives a Result already keeps it.
template <class T>
struct LockedResult {
  using type = Result<T>;
};
template <class T>
struct LockedResult<Result<T>> {
  using type = Result<T>;
};
template <class F>
using LockedResultOf = typename LockedResult<std::invoke_result_t<F, AppUpdateSlot&>>::type;
}  // namespace detail

class AppUpdateState {
 public:
  explicit AppUpdateState(UpdaterSettings settings = {}) : settings_(std::move(settings)) {}
  AppUpdateState(const AppUpdateState&) = delete;
  AppUpdateState& operator=(const AppUpdateState&) = delete;

  const UpdaterSettings& settings() const { return settings_; }

  // Runs fn on the slot under the lock and gives what it returns; a failure
  // fn returns passes through. A throwing fn breaks the lock for good, since
  // the slot may be half changed; every later call fails with
  // "UPDATE_STATE_UNAVAILABLE".
  template <class F>
  detail::LockedResultOf<F> locked(F&& fn) {
    using Body = std::invoke_result_t<F, AppUpdateSlot&>;
    std::lock_guard lock(mutex_);
    if (broken_) return fail_text(ErrorKind::Other, std::string(kUpdateStateUnavailable));
    try {
      if constexpr (std::is_void_v<Body>) {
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
