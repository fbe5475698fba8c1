// A small number that one thread changes and others sleep on until it
// differs from what they saw, through the kernel's futex. A bit of the
// word tells the writer whether anyone sleeps, so the common change, made
// while the other side is still busy, costs no system call.
//
// One writer per word: `publish` is a plain exchange, so two threads
// publishing at once would race on the value (not on the wake-up).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tx::platform {

class WakeWord {
 public:
  // Values are below 2^31.
  static constexpr std::uint32_t kMostValue = (1U << 31) - 1;

  explicit WakeWord(std::uint32_t value = 0) : word_(value << 1) {}
  WakeWord(const WakeWord&) = delete;
  WakeWord& operator=(const WakeWord&) = delete;

  // Acquires what the writer published before the value.
  std::uint32_t value() const { return word_.load(std::memory_order_acquire) >> 1; }

  // Sets the value, releasing what was written before, and wakes every
  // sleeper when one waits.
  void publish(std::uint32_t value);

  // Sleeps while the value is `seen`, at most `longest`; returns the value
  // then (still `seen` when the time ran out). For the first `spin` of that
  // time it only watches the word, keeping the processor: a change expected
  // within microseconds then costs neither a system call nor a switch.
  std::uint32_t wait_while(std::uint32_t seen, std::chrono::nanoseconds longest,
                           std::chrono::nanoseconds spin = {}) const;

 private:
  static constexpr std::uint32_t kSleeper = 1;
  mutable std::atomic<std::uint32_t> word_;
};

}  // namespace tx::platform
