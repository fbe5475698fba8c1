// The futex word that copy threads sleep on: no wake-up may be lost, and a
// sleeper whose time runs out sees the value unchanged.
#include "platform/wake_word.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tx::platform {
namespace {

using namespace std::chrono_literals;

TEST(WakeWord, ReturnsAtOnceWhenTheValueAlreadyDiffers) {
  WakeWord word(3);
  EXPECT_EQ(word.wait_while(2, 10s), 3U);
}

TEST(WakeWord, SleeperWhoseTimeRunsOutSeesTheValueItWaitedOn) {
  WakeWord word(5);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(word.wait_while(5, 20ms), 5U);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  // Watching longer than the whole wait ends with the wait.
  EXPECT_EQ(word.wait_while(5, 1ms, 1s), 5U);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The sleeper's mark left behind costs the next publish a wake-up, nothing more.
  word.publish(6);
  EXPECT_EQ(word.value(), 6U);
}

// Two threads hand a turn back and forth through two words many times, each
// sleeping at once or watching the word first; a lost wake-up would leave one
// asleep until its (long) time ran out and the turn count would fall short.
TEST(WakeWord, NoWakeUpIsLostBetweenTwoThreads) {
  constexpr std::uint32_t kTurns = 20'000;
  for (const std::chrono::nanoseconds watch : {std::chrono::nanoseconds(0),
                                               std::chrono::nanoseconds(20us)}) {
    SCOPED_TRACE(watch.count());
    WakeWord ping(0);
    WakeWord pong(0);
    std::uint32_t handed_back = 0;
    std::thread other([&] {
      for (std::uint32_t turn = 1; turn <= kTurns; ++turn) {
        if (ping.wait_while(turn - 1, 30s, watch) != turn) return;
        pong.publish(turn);
        handed_back = turn;
      }
    });
    std::uint32_t answered = 0;
    for (std::uint32_t turn = 1; turn <= kTurns; ++turn) {
      ping.publish(turn);
      answered = pong.wait_while(turn - 1, 30s, watch);
      if (answered != turn) break;
    }
    other.join();
    EXPECT_EQ(answered, kTurns);
    EXPECT_EQ(handed_back, kTurns);
  }
}

TEST(WakeWord, PublishedDataIsSeenWithTheValue) {
  WakeWord ready(0);
  int payload = 0;
  std::thread writer([&] {
    payload = 42;
    ready.publish(1);
  });
  ASSERT_EQ(ready.wait_while(0, 30s), 1U);
  EXPECT_EQ(payload, 42);
  writer.join();
}

}  // namespace
}  // namespace tx::platform
