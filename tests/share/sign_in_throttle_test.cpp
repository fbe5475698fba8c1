// The share-wide brake on PIN guessing, driven with explicit instants.
#include "share/sign_in_throttle.h"

#include <gtest/gtest.h>

namespace tx::share {
namespace {

using namespace std::chrono_literals;
using Clock = SignInThrottle::Clock;

// Guessers that try again the moment they may, every guess wrong: how many
// guesses are verified by `end`, and when each was.
std::vector<Clock::time_point> guess_until(SignInThrottle& throttle, Clock::time_point start, Clock::duration end,
                                           Clock::duration step = 100ms) {
  std::vector<Clock::time_point> verified;
  for (Clock::time_point now = start; now < start + end; now += step) {
    if (!throttle.admit(now)) continue;
    verified.push_back(now);
    throttle.record_failure(now);
  }
  return verified;
}

TEST(SignInThrottle, TenFreeGuessesThenADelayDoublingToAMinute) {
  SignInThrottle throttle;
  const Clock::time_point start{};
  const auto verified = guess_until(throttle, start, 10min, 1ms * 10);
  ASSERT_GE(verified.size(), 19u);
  for (std::size_t i = 1; i < 10; ++i) EXPECT_LT(verified[i] - verified[i - 1], 1s) << "guess " << i;
  // The 11th starts the spacing; the gaps before the 12th and on double.
  const std::vector<Clock::duration> gaps{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (std::size_t i = 0; i < gaps.size(); ++i) EXPECT_EQ(verified[11 + i] - verified[10 + i], gaps[i]) << "gap " << i;
  // Far below the 120 that the guessers of 60 addresses could get verified
  // in 10 minutes when only the limit per address stood.
  EXPECT_LE(verified.size(), 30u);
}

TEST(SignInThrottle, AboutOneHundredWrongCodesAnHourAtMost) {
  SignInThrottle throttle;
  const auto verified = guess_until(throttle, Clock::time_point{}, 3h, 1s);
  const auto first_hour = std::count_if(verified.begin(), verified.end(),
                                        [](Clock::time_point at) { return at < Clock::time_point{} + 1h; });
  EXPECT_LE(first_hour, 100);
  EXPECT_LE(verified.size(), 3u * 100u);
}

TEST(SignInThrottle, TheRightCodeGoesThroughOnceTheGuessingStops) {
  SignInThrottle throttle;
  const Clock::time_point start{};
  const auto verified = guess_until(throttle, start, 20min, 1s);
  const Clock::time_point stopped = start + 20min;
  // Whoever comes within the last delay is told to wait, a minute after is not.
  EXPECT_FALSE(throttle.admit(verified.back() + 59s));
  EXPECT_TRUE(throttle.admit(stopped + 60s));
  // A whole window without wrong codes: free again.
  SignInThrottle quiet;
  guess_until(quiet, start, 1min, 1s);
  const Clock::time_point later = start + 1min + 10min + 1min;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(quiet.admit(later)) << i;
}

}  // namespace
}  // namespace tx::share
