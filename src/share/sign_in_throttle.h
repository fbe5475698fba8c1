// The share-wide brake on guessing a PIN. The limit per address alone lets
// many addresses together try a 4-digit PIN in minutes; past a few wrong
// codes in a while, from whatever addresses, verifications of the share are
// spaced out by a delay that doubles up to a minute, so that some 60 to 75
// wrong codes an hour are verified at most. The spacing holds until a whole
// window has passed without a wrong code; the right code from a device that
// was not guessing goes through at most a delay after the guessing stops.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace tx::share {

struct SignInThrottleRules {
  std::size_t free_failures = 10;          // wrong codes in the window before any spacing
  std::chrono::milliseconds window{600'000};
  std::chrono::milliseconds first_delay{1'000};
  std::chrono::milliseconds longest_delay{60'000};
};

// Not locked itself: the share's sign-in lock guards it.
class SignInThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // Settable before the share serves (tests make the delays short).
  SignInThrottleRules rules;

  // True when a verification may start now; it then takes the next slot.
  bool admit(Clock::time_point now);
  // A verification that found the code wrong.
  void record_failure(Clock::time_point now);

 private:
  void forget_old_failures(Clock::time_point now);

  std::deque<Clock::time_point> failures_;
  std::chrono::milliseconds delay_{0};  // 0 while verifications are not spaced
  Clock::time_point next_slot_{};
};

}  // namespace tx::share
