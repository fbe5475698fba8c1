/*
 * Checks that run_on_thread_with_stack runs the work on a new thread with at least the stack asked
 * for, waits for it, and hands failures back: an exception from the work is thrown again in the
 * caller, a thread that can't be made is an error result.
 */
#include "platform/sized_stack_thread.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <stdexcept>

namespace tx::platform {
namespace {

constexpr std::size_t kEightMiB = 8 * 1024 * 1024;

TEST(SizedStackThread, RunsTheWorkOnAThreadWithTheAskedStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  const pthread_t caller = pthread_self();
  // The work writes to locals by reference, which is sound only because the call returns after the
  // work is done.
  ASSERT_TRUE(run_on_thread_with_stack(kEightMiB, [&] {
    other_thread = !pthread_equal(caller, pthread_self());
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
  }));
  EXPECT_TRUE(other_thread);
  // At least, not equal: the system may round the size up.
  EXPECT_GE(stack, kEightMiB);
}

TEST(SizedStackThread, FailuresReachTheCaller) {
  EXPECT_THROW((void)run_on_thread_with_stack(kEightMiB, [] { throw std::runtime_error("x"); }),
               std::runtime_error);
  // Below the system's minimum no thread can be made: the text says why.
  auto refused = run_on_thread_with_stack(1, [] {});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().text().empty());
}

}  // namespace
}  // namespace tx::platform
