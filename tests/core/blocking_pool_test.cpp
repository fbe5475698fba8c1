/*
 * Exercises a thread pool that starts threads on demand up to a maximum, queues what exceeds it
 * and runs queued work by order of arrival. The tests hold jobs on promises and latches, so that
 * it is known what is running while more work is posted. Calling join() then drains the pool,
 * including work posted meanwhile, before results are read. Jobs capture locals by reference, so
 * they have to be finished before those locals go out of scope.
 */
#include "core/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tx::core {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPool, StartsNoThreadBeforeWorkAndReusesAnIdleOne) {
  BlockingPool pool(8);
  EXPECT_EQ(pool.started_threads(), 0u);
  for (int i = 0; i < 5; ++i) {
    // The job refers to this promise, so the iteration must not end before the job has. Waiting
    // for outstanding() to reach zero ensures that.
    std::promise<void> done;
    pool.post([&done] { done.set_value(); });
    done.get_future().wait();
    // The ticket is dropped just after the job returns.
    while (pool.outstanding() != 0) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(pool.started_threads(), 1u);
}

TEST(BlockingPool, WorkThatWaitsForOtherWorkGetsThreadsOfItsOwn) {
  // Jobs that only finish together would hang on a pool that never grew past
  // its eager threads; the watcher adds the others once nothing finishes.
  BlockingPool pool(8, 1);
  // The latch opens at the fourth arrival, so no job can finish until four threads run at once,
  // three more than the eager one.
  std::latch together(4);
  std::atomic<int> finished{0};
  for (int i = 0; i < 4; ++i) {
    pool.post([&] {
      together.arrive_and_wait();
      ++finished;
    });
  }
  pool.join();
  EXPECT_EQ(finished.load(), 4);
}

TEST(BlockingPool, WorkQueuedWhileJoiningThatWaitsForOtherWorkStillEnds) {
  BlockingPool pool(8, 1);
  // Counts the outer job and the two it posts.
  std::latch together(3);
  std::atomic<int> finished{0};
  std::promise<void> first_running;
  pool.post([&] {
    first_running.set_value();
    // Posted while the pool joins: the pool still grows for them.
    std::this_thread::sleep_for(20ms);
    for (int i = 0; i < 2; ++i) {
      pool.post([&] {
        together.arrive_and_wait();
        ++finished;
      });
    }
    // The outer job keeps its thread until both inner jobs run, so they cannot simply reuse it.
    together.arrive_and_wait();
    ++finished;
  });
  first_running.get_future().wait();
  pool.join();
  EXPECT_EQ(finished.load(), 3);
}

TEST(BlockingPool, QueuesBeyondItsMaximumAndRunsEverythingBeforeJoining) {
  BlockingPool pool(2);
  std::promise<void> release;
  // A shared future lets each of the six jobs hold its own copy and wait for the same release.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> finished{0};
  for (int i = 0; i < 6; ++i) {
    pool.post([&finished, released] {
      released.wait();
      ++finished;
    });
  }
  // Nothing can finish yet: two jobs hold both threads and the other four are queued.
  EXPECT_EQ(pool.started_threads(), 2u);
  release.set_value();
  pool.join();
  EXPECT_EQ(finished.load(), 6);
}

TEST(BlockingPool, RunsWorkInTheOrderItsCallsArrivedNotTheOrderItWasHandedOver) {
  BlockingPool pool(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  // This job occupies the only thread, so everything posted below is queued together before any of
  // it runs.
  pool.post([&holding, released] {
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();
  // Declarators are initialised from left to right, so the numbers rise from first to third.
  const std::uint64_t first = BlockingPool::next_order(), second = BlockingPool::next_order(),
                      third = BlockingPool::next_order();
  std::mutex mutex;
  std::vector<std::string> ran;
  const auto record = [&](std::string name, std::optional<std::uint64_t> expected) {
    // The parameters of record are gone by the time the job runs, so they are captured by value;
    // ran and mutex outlive the join.
    return [&, name = std::move(name), expected] {
      EXPECT_EQ(BlockingPool::running_order(), expected) << name;
      const std::lock_guard lock(mutex);
      ran.push_back(name);
    };
  };
  // Handed over first but without an arrival of its own: it queues as of
  // now, behind every call that arrived before.
  pool.post([&] {
    EXPECT_GT(BlockingPool::running_order(), third);
    const std::lock_guard lock(mutex);
    ran.push_back("unordered");
  });
  const std::vector<std::pair<std::string, std::uint64_t>> handed_over{
      {"third", third}, {"first", first}, {"second", second}};
  for (const auto& [name, order] : handed_over) {
    // Work posted while the scope is alive takes its number, and running_order() reports that
    // number inside the job.
    const BlockingPool::ArrivalScope scope(order);
    pool.post(record(name, order));
  }
  {
    // An equal number keeps posting order: this runs after "first" but before "second", though it
    // is posted last.
    const BlockingPool::ArrivalScope scope(first);
    pool.post(record("first again", first));
  }
  EXPECT_FALSE(BlockingPool::running_order()) << "only a pool thread runs pool work";
  release.set_value();
  pool.join();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "first again", "second", "third", "unordered"}));
}

}  // namespace
}  // namespace tx::core
