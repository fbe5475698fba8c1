/*
 * Drives a pipeline that computes numbered pieces on pool threads ahead of demand and hands them
 * out in index order through take(i). Each test supplies the piece function and takes from the
 * test thread. The pipeline sits in an inner scope where a test reads its counters after the
 * destructor has run.
 */
#include "core/ordered_work_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <stdexcept>
#include <thread>

#include "core/blocking_pool.h"

namespace tx::core {
namespace {

using namespace std::chrono_literals;

// The poster holds a reference, so the pool must outlive the pipeline; each test therefore
// declares the pool first.
PostJob post_to(BlockingPool& pool) {
  return [&pool](std::function<void()> job) { pool.post(std::move(job)); };
}

TEST(OrderedWorkAhead, AnswersComeInOrderWithinTheWindow) {
  BlockingPool pool(8);
  constexpr std::size_t kPieces = 400;
  constexpr std::size_t kWindow = 6;
  std::atomic<std::size_t> begun{0};
  std::atomic<std::size_t> taken{0};
  std::atomic<std::size_t> overreach{0};
  std::vector<std::uint32_t> delays(kPieces);
  std::mt19937 random(7);
  // The fixed seed repeats the same delays of 0 to 299 microseconds on each run, uneven enough for
  // neighbouring pieces to finish out of order.
  for (auto& delay : delays) delay = random() % 300;
  {
    // With `taken` at 10 the pipeline may already have counted an eleventh take, so 10 + 1 + 6 =
    // 17 starts are allowed and the eighteenth is an overreach.
    OrderedWorkAhead<std::size_t> ahead(post_to(pool), 4, kWindow, kPieces, [&](std::size_t i) {
      // The pipeline counts piece i taken just before take(i) returns.
      if (++begun > taken.load() + 1 + kWindow) ++overreach;
      std::this_thread::sleep_for(std::chrono::microseconds(delays[i]));
      return i * 3;
    });
    for (std::size_t i = 0; i < kPieces; ++i) {
      ASSERT_EQ(ahead.take(i), i * 3);
      ++taken;
    }
  }
  // Equality shows that no piece was skipped or computed twice.
  EXPECT_EQ(begun.load(), kPieces);
  EXPECT_EQ(overreach.load(), 0u);
  pool.join();
}

TEST(OrderedWorkAhead, WithoutJobsTheTakingThreadDoesEveryPiece) {
  const auto self = std::this_thread::get_id();
  int elsewhere = 0;
  OrderedWorkAhead<int> ahead({}, 8, 4, 5, [&](std::size_t i) {
    if (std::this_thread::get_id() != self) ++elsewhere;
    return static_cast<int>(i);
  });
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(ahead.take(i), static_cast<int>(i));
  EXPECT_EQ(elsewhere, 0);
}

TEST(OrderedWorkAhead, AFailingPieceThrowsAtItsTurnOnly) {
  BlockingPool pool(4);
  // The window of 8 exceeds the 6 pieces, so piece 2 may fail before take(0) is even called; its
  // exception has to be kept until take(2).
  OrderedWorkAhead<int> ahead(post_to(pool), 3, 8, 6, [](std::size_t i) {
    if (i == 2) throw std::runtime_error("piece 2");
    return static_cast<int>(i);
  });
  EXPECT_EQ(ahead.take(0), 0);
  EXPECT_EQ(ahead.take(1), 1);
  EXPECT_THROW(ahead.take(2), std::runtime_error);
  for (std::size_t i = 3; i < 6; ++i) EXPECT_EQ(ahead.take(i), static_cast<int>(i));
  pool.join();
}

TEST(OrderedWorkAhead, WaitingReportsEveryTickAndDroppingWaitsForRunningWork) {
  BlockingPool pool(4);
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  int ticks = 0;
  {
    OrderedWorkAhead<int> ahead(post_to(pool), 1, 4, 2, [&](std::size_t i) {
      if (i == 0) {
        started.set_value();
        if (released.wait_for(10s) != std::future_status::ready) throw std::runtime_error("never released");
        std::this_thread::sleep_for(20ms);
        finished = true;
      }
      return static_cast<int>(i);
    });
    // Waiting until a job holds piece 0 keeps the test thread from computing it inside take, where
    // no tick could release it.
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready) << "a job never took piece 0";
    // The release must happen on one tick only, because setting a promise twice throws.
    EXPECT_EQ(ahead.take(0, 5ms, [&] {
      if (++ticks == 3) release.set_value();
    }), 0);
    EXPECT_GE(ticks, 3);
  }
  EXPECT_TRUE(finished.load());
  pool.join();
}

TEST(OrderedWorkAhead, DroppedBeforeTheEndLeavesNoWorkRunning) {
  BlockingPool pool(8);
  std::atomic<int> running{0};
  {
    // One piece of 1000 is taken, so the destructor meets work still under way and has to wait for
    // it: the lambda refers to `running`.
    OrderedWorkAhead<int> ahead(post_to(pool), 4, 16, 1000, [&](std::size_t i) {
      ++running;
      std::this_thread::sleep_for(1ms);
      --running;
      return static_cast<int>(i);
    });
    EXPECT_EQ(ahead.take(0), 0);
  }
  EXPECT_EQ(running.load(), 0);
  pool.join();
}

}  // namespace
}  // namespace tx::core
