// How long a test waits for what another thread or process is to do, and
// the failure that names what never came: a test that waits must fail, not
// hang until the runner kills it without a word.
#pragma once

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tx::test {

// 30 s: far above any healthy wait, even under the sanitizers on a loaded
// machine, and well below the runner's own timeout. TX_TEST_WAIT_SECONDS
// sets another for a run (a much slower machine, or proving a failure fast).
inline std::chrono::milliseconds wait_deadline() {
  if (const char* seconds = std::getenv("TX_TEST_WAIT_SECONDS")) {
    if (const long value = std::strtol(seconds, nullptr, 10); value > 0) return std::chrono::seconds(value);
  }
  return std::chrono::seconds(30);
}

// What a wait that ran out throws (a test body reports it as its failure).
class WaitTimedOut : public std::runtime_error {
 public:
  WaitTimedOut(std::string_view awaited, std::chrono::milliseconds deadline)
      : std::runtime_error("waited " + std::to_string(deadline.count()) + " ms for " + std::string(awaited) +
                           ", which never came") {}
};

// What is left of a wait that ends at `until`, as poll() takes it; 0 once
// it has passed.
inline int poll_milliseconds_left(std::chrono::steady_clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Waits until `fd` is ready for `events` or `until` has passed; the events
// that came, none when the time ran out.
inline short wait_for_fd(int fd, short events, std::chrono::steady_clock::time_point until) {
  for (;;) {
    const int left = poll_milliseconds_left(until);
    if (left == 0) return 0;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, left);
    if (ready > 0) return entry.revents;
    if (ready < 0 && errno != EINTR) throw std::runtime_error("poll failed");
  }
}

// Ends the test process with a line naming what never came: for a wait on
// work that cannot be stopped from the test, where a throw would not do (the
// future of std::async waits for its work as it goes, and so would every
// other thread the stuck work holds).
[[noreturn]] inline void abort_waiting_for(std::string_view awaited, std::chrono::milliseconds deadline) {
  std::fprintf(stderr, "%s\n", WaitTimedOut(awaited, deadline).what());
  std::fflush(stderr);
  std::abort();
}

// The value of a future once it is ready, else abort_waiting_for.
template <class T>
T get_within(std::future<T>& future, std::string_view awaited,
             std::chrono::milliseconds deadline = wait_deadline()) {
  if (future.wait_for(deadline) != std::future_status::ready) abort_waiting_for(awaited, deadline);
  return future.get();
}
template <class T>
T get_within(std::future<T>&& future, std::string_view awaited,
             std::chrono::milliseconds deadline = wait_deadline()) {
  return get_within(future, awaited, deadline);
}

}  // namespace tx::test
