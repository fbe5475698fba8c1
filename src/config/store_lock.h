// The two locks of the configuration stores. The per-store lock file keeps
// other running instances (and other threads) out of every write, restore,
// delete and reset of that store; the process-wide mutex serialises every
// store operation of this process. They are always taken lock file first,
// then the mutex, and released in the reverse order.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/replace_file.h"

namespace tx::config {

inline constexpr std::string_view kConfigLockUnavailable = "Configuration lock unavailable";

// A broken lock (see BreakableMutex) stays broken: nothing to wait for.
inline Error config_lock_broken() {
  return Error::with_text(ErrorKind::Other, std::string(kConfigLockUnavailable));
}

// A mutex that breaks for good when a holder leaves by an exception: the
// data it guards may be half-changed, so nobody may take it afterwards.
class BreakableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) owner_->break_();
    }

   private:
    friend class BreakableMutex;
    Guard(BreakableMutex& owner, std::unique_lock<std::mutex> lock)
        : owner_(&owner),
          lock_(std::move(lock)),
          exceptions_at_entry_(std::uncaught_exceptions()) {}

    BreakableMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  // Nothing when the mutex is broken.
  std::optional<Guard> lock();
  bool broken() const;

 private:
  void break_();

  mutable std::mutex mutex_;
  bool broken_ = false;  // guarded by mutex_
};

// The mutex of every store operation in this process; lives until the process ends.
BreakableMutex& config_store_mutex();

// How long a save waits for another holder of a store's lock file.
inline constexpr std::chrono::milliseconds kConfigLockPatience{5000};
inline constexpr std::chrono::milliseconds kConfigLockRetryDelay{25};

// A held lock file; closing it (destruction) releases the lock.
class ConfigLockFile {
 public:
  explicit ConfigLockFile(FileHandle handle) : handle_(std::move(handle)) {}
  int fd() const { return handle_.get(); }

 private:
  FileHandle handle_;
};

// Takes the exclusive lock on the store's ".lock" file, creating the file (and
// the folders above it) when absent. Another holder is waited for, in steps of
// 25 ms, until `patience` has passed; then "Configuration lock unavailable: {}"
// with the system's text, the error keeping the system's code.
Result<ConfigLockFile> acquire_config_lock(
    const std::filesystem::path& store_path,
    std::chrono::milliseconds patience = kConfigLockPatience);

// This process's turn at a store's lock file. Threads of one process queue
// here instead of all polling the lock file: a burst of saves in one process
// waits its turn as it would for a mutex, and the lock file's patience only
// measures how long other processes keep the store.
std::unique_lock<std::mutex> take_store_turn(const std::filesystem::path& store_path);

// Runs body while holding the store's lock file and then `mutex` ("Configuration
// lock unavailable" when it is broken); the mutex is released first. Threads
// of this process take their turn before they wait for the lock file.
template <class Body>
auto while_holding_store_locks(const std::filesystem::path& store_path, BreakableMutex& mutex,
                               Body&& body) -> decltype(body()) {
  const auto turn = take_store_turn(store_path);
  const ConfigLockFile lock_file = TX_TRY(acquire_config_lock(store_path));
  auto guard = mutex.lock();
  if (!guard) return fail(config_lock_broken());
  return body();
}

}  // namespace tx::config
