/*
 * Each admit drops expired failures first, then lets the verification through freely or grants one
 * slot per delay; record_failure fills the window both depend on.
 */
#include "share/sign_in_throttle.h"

#include <algorithm>

namespace tx::share {

void SignInThrottle::forget_old_failures(Clock::time_point now) {
  while (!failures_.empty() && now - failures_.front() >= rules.window) failures_.pop_front();
  if (failures_.empty()) delay_ = std::chrono::milliseconds(0);
}

bool SignInThrottle::admit(Clock::time_point now) {
  forget_old_failures(now);
  if (delay_.count() == 0 && failures_.size() < rules.free_failures) return true;
  if (now < next_slot_) return false;
  // With the default rules the delays run 1, 2, 4 seconds and so on, capped at 60.
  delay_ = delay_.count() == 0 ? rules.first_delay : std::min(delay_ * 2, rules.longest_delay);
  next_slot_ = now + delay_;
  return true;
}

void SignInThrottle::record_failure(Clock::time_point now) {
  forget_old_failures(now);
  failures_.push_back(now);
}

}  // namespace tx::share
