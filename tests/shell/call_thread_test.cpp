/*
 * Checks a thread that runs pushed work one piece at a time, in order. Stopping lets the running
 * piece finish, drops what is queued and refuses new work.
 */
#include "shell/gtk/call_thread.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace tx::shell::gtk {
namespace {

TEST(CallThread, RunsWorkOneAtATimeInArrivalOrder) {
  std::vector<int> order;
  std::promise<void> done;
  {
    CallThread calls;
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(calls.push([&order, i] { order.push_back(i); }));
    ASSERT_TRUE(calls.push([&done] { done.set_value(); }));
    // Waits for the last piece before the thread object goes out of scope, since queued work may
    // be dropped on stopping.
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(CallThread, StoppingFinishesTheRunningWorkAndDropsTheQueue) {
  CallThread calls;
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  bool finished = false;
  bool queued_ran = false;
  ASSERT_TRUE(calls.push([&] {
    started.set_value();
    released.wait();
    finished = true;
  }));
  ASSERT_TRUE(calls.push([&] { queued_ran = true; }));
  // The stop must come while the first piece is running; before that, the piece could be dropped
  // from the queue.
  started.get_future().wait();
  auto stopping = std::async(std::launch::async, [&] { calls.stop(); });
  // A refused push shows that the stop has begun while the work still runs.
  while (calls.push([] {})) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  release.set_value();
  stopping.get();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(queued_ran);
}

}  // namespace
}  // namespace tx::shell::gtk
