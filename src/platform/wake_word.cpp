#include "platform/wake_word.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>

namespace tx::platform {
namespace {

// Private futexes: the word lives in this process only.
void futex_sleep(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                 std::chrono::nanoseconds longest) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(longest);
  const timespec relative{.tv_sec = static_cast<time_t>(seconds.count()),
                          .tv_nsec = static_cast<long>((longest - seconds).count())};
  // EAGAIN (the word moved on), EINTR and ETIMEDOUT all send the caller
  // back to look at the word.
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
            &relative, nullptr, 0);
}

void relax_the_core() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

void futex_wake_all(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX,
            nullptr, nullptr, 0);
}

}  // namespace

void WakeWord::publish(std::uint32_t value) {
  const std::uint32_t before = word_.exchange(value << 1, std::memory_order_acq_rel);
  if ((before & kSleeper) != 0) futex_wake_all(word_);
}

std::uint32_t WakeWord::wait_while(std::uint32_t seen, std::chrono::nanoseconds longest,
                                   std::chrono::nanoseconds spin) const {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + longest;
  std::uint32_t word = word_.load(std::memory_order_acquire);
  if (spin > std::chrono::nanoseconds::zero()) {
    const auto spin_end = start + std::min(spin, longest);
    // The clock is read every few dozen looks, each a pause of the core.
    for (unsigned look = 1; (word >> 1) == seen; ++look) {
      if (look % 64 == 0 && std::chrono::steady_clock::now() >= spin_end) break;
      relax_the_core();
      word = word_.load(std::memory_order_acquire);
    }
  }
  while ((word >> 1) == seen) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) break;
    // Tell the writer first; a publish after this sees the bit and wakes,
    // one before the sleep makes the kernel refuse to sleep on a stale word.
    if ((word & kSleeper) == 0 &&
        !word_.compare_exchange_weak(word, word | kSleeper, std::memory_order_acquire)) {
      continue;
    }
    futex_sleep(word_, word | kSleeper, left);
    word = word_.load(std::memory_order_acquire);
  }
  return word >> 1;
}

}  // namespace tx::platform
