/*
 * Runs one watcher thread that sleeps until the deadline passes or the destructor sets done_. The
 * mutex guards both that flag and the start of the thread, so concurrent arm() calls start a
 * single watcher.
 */
#include "main/exit_deadline.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace tx::host {

ExitDeadline::~ExitDeadline() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  disarmed_.notify_all();
  // Joined after the lock is released: the watcher must take mutex_ again to leave its wait.
  if (watcher_.joinable()) watcher_.join();
}

void ExitDeadline::arm(std::chrono::steady_clock::duration grace, int code) {
  std::lock_guard lock(mutex_);
  if (done_ || watcher_.joinable()) return;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  watcher_ = std::thread([this, deadline, code] { wait_then_exit(deadline, code); });
}

void ExitDeadline::wait_then_exit(std::chrono::steady_clock::time_point deadline, int code) {
  std::unique_lock lock(mutex_);
  if (disarmed_.wait_until(lock, deadline, [this] { return done_; })) return;
  constexpr std::string_view kNote = "[TX] calls still running at the end were abandoned\n";
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, kNote.data(), kNote.size());
  // No destructor may run: they would join the threads that are blocked.
  std::_Exit(code);
}

}  // namespace tx::host
