// The bound on the host's own end. A call blocked in the system (a read that
// never returns, a reply written to a reader that stopped reading) can be
// neither cancelled nor joined, yet SIGTERM and the end of input must still
// end the process: once armed, the deadline ends it with _Exit when the
// orderly end has not finished in time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace tx::host {

class ExitDeadline {
 public:
  ExitDeadline() = default;
  // Disarms: the orderly end came in time.
  ~ExitDeadline();
  ExitDeadline(const ExitDeadline&) = delete;
  ExitDeadline& operator=(const ExitDeadline&) = delete;

  // Ends the process with `code` once `grace` has passed, unless it is
  // disarmed first. Only the first arming counts: a later one never moves
  // the end further away. Any thread.
  void arm(std::chrono::steady_clock::duration grace, int code);

 private:
  void wait_then_exit(std::chrono::steady_clock::time_point deadline, int code);

  std::mutex mutex_;
  std::condition_variable disarmed_;
  bool done_ = false;
  std::thread watcher_;
};

}  // namespace tx::host
