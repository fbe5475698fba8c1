/*
 * Keeps two parties from changing one configuration store at once. A thread first queues for its
 * turn at the store path, then polls an flock on the companion lock file, which other processes
 * see too, and last locks the process-wide mutex. The table of turns and that mutex are function
 * statics, shared by the threads of the process. A mutex broken by an exception yields no guard
 * from then on.
 */
#include "config/store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "config/config_store.h"

namespace tx::config {

std::optional<BreakableMutex::Guard> BreakableMutex::lock() {
  std::unique_lock lock(mutex_);
  // Read with mutex_ already held, so a thread that was waiting while the holder broke the mutex
  // still sees the flag.
  if (broken_) return std::nullopt;
  return Guard(*this, std::move(lock));
}

bool BreakableMutex::broken() const {
  std::lock_guard lock(mutex_);
  return broken_;
}

// Called by a guard that still holds mutex_.
void BreakableMutex::break_() { broken_ = true; }

BreakableMutex& config_store_mutex() {
  static BreakableMutex mutex;
  return mutex;
}

std::unique_lock<std::mutex> take_store_turn(const std::filesystem::path& store_path) {
  // One turn per store path, kept for the life of the process (a handful of
  // stores), so a turn is never destroyed while a thread waits for it.
  static std::mutex turns_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> turns;
  std::mutex* turn = nullptr;
  {
    std::lock_guard lock(turns_mutex);
    // The key is the path as spelled: "a/s" and "./a/s" get separate turns and meet only at the
    // lock file.
    auto& slot = turns[store_path.native()];
    if (!slot) slot = std::make_unique<std::mutex>();
    turn = slot.get();
  }
  // Waits after turns_mutex is released, so a long wait for one store does not hold up threads
  // asking for another.
  return std::unique_lock(*turn);
}

namespace {

Error lock_unavailable(int code, const std::filesystem::path& lock_path) {
  Error error = Error::from_errno(code, lock_path.string());
  std::string text = fmt::format("{}: {}", kConfigLockUnavailable, error.os_text());
  return std::move(error).with_fixed_text(std::move(text));
}

}  // namespace

Result<ConfigLockFile> acquire_config_lock(const std::filesystem::path& store_path,
                                           std::chrono::milliseconds patience) {
  if (store_path.has_parent_path()) TX_TRY(create_private_directories(store_path.parent_path()));
  const auto started = std::chrono::steady_clock::now();
  const auto lock_path = TX_TRY(config_companion_path(store_path, kLockSuffix));

  FileHandle handle(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kStoreFileMode));
  if (!handle.valid()) return fail(lock_unavailable(errno, lock_path));
  while (::flock(handle.get(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    const bool held_elsewhere = error == EWOULDBLOCK;
    // Tested after a failed attempt, so zero patience still gets one try. Errors other than
    // EWOULDBLOCK are reported at once, as waiting would not cure them.
    if (!held_elsewhere || std::chrono::steady_clock::now() - started >= patience) {
      return fail(lock_unavailable(error, lock_path));
    }
    std::this_thread::sleep_for(kConfigLockRetryDelay);
  }
  return ConfigLockFile(std::move(handle));
}

}  // namespace tx::config
