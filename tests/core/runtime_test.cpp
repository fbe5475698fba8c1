/*
 * Spawns coroutines on a Runtime that hand callables to its blocking pool and await the answer.
 * Results travel back to the test thread through promises, and an exception that leaves a
 * coroutine arrives in the handler given to spawn. The tests check that captures live long enough
 * and are released, that a result or exception resumes the coroutine on the io workers, and that
 * running work sees a stop request.
 */
#include "core/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <thread>
#include <memory>
#include <string>

namespace tx::core {
namespace {

// The parameters taken by value move into the coroutine's frame and last as long as it does;
// `runtime` and `result` are references, so the caller must keep them alive until the result is
// set.
Task<void> join_on_blocking_pool(Runtime& runtime, std::promise<std::string>& result,
                                 std::string owned, std::shared_ptr<int> shared) {
  // Captured by value: the blocking work must own these until it has run.
  // Named first: GCC 12 destroys temporaries of an awaited expression twice.
  auto work = [owned, shared]() { return owned + std::to_string(*shared); };
  std::string text = co_await runtime.blocking(std::move(work));
  result.set_value(std::move(text));
}

// Nothing catches here on purpose: the exception passes through co_await and out of the coroutine
// to spawn's handler.
Task<void> fail_on_blocking_pool(Runtime& runtime) {
  co_await runtime.blocking([]() -> int { throw std::runtime_error("disk gone"); });
}

TEST(Runtime, BlockingWorkKeepsItsCapturesAndReturnsItsResult) {
  Runtime runtime(2, 2);
  std::promise<std::string> result;
  auto shared = std::make_shared<int>(7);
  runtime.spawn(join_on_blocking_pool(runtime, result, std::string(64, 'x'), shared),
                [](std::exception_ptr) {});
  EXPECT_EQ(result.get_future().get(), std::string(64, 'x') + "7");

  std::promise<std::string> failure;
  // A null exception_ptr means the coroutine ended normally; rethrowing a set one is the way to
  // reach its message.
  runtime.spawn(
      fail_on_blocking_pool(runtime),
      [&failure](std::exception_ptr error) {
        try {
          if (error) std::rethrow_exception(error);
          failure.set_value("no error");
        } catch (const std::exception& thrown) {
          failure.set_value(thrown.what());
        }
      });
  EXPECT_EQ(failure.get_future().get(), "disk gone");
  // The result is set while the coroutine's frame still holds its copy of `shared`, so the count
  // is read only after shutdown; 1 means the test's own pointer is the last.
  runtime.shutdown();
  EXPECT_EQ(shared.use_count(), 1);
}

Task<void> call_on_blocking_pool(Runtime& runtime, std::promise<std::string>& result,
                                 std::shared_ptr<int> shared, bool fail) {
  auto work = [shared, fail]() -> std::string {
    if (fail) throw std::runtime_error("disk gone");
    return "value " + std::to_string(*shared);
  };
  std::string outcome;
  try {
    outcome = co_await runtime.blocking(std::move(work));
  } catch (const std::exception& error) {
    outcome = std::string("thrown ") + error.what();
  }
  // Runs after both a value and an exception. Resuming on a pool thread would add the suffix and
  // break the exact comparison in the test.
  if (!runtime.io().get_executor().running_in_this_thread()) outcome += " off the workers";
  result.set_value(std::move(outcome));
}

TEST(Runtime, BlockingWorkAnswersOnTheAwaitingTasksExecutor) {
  Runtime runtime(2, 2);
  auto shared = std::make_shared<int>(7);
  for (const bool fail : {false, true}) {
    // A promise can be set once, so each round needs its own; get() below keeps it alive until the
    // coroutine has answered.
    std::promise<std::string> result;
    runtime.spawn(call_on_blocking_pool(runtime, result, shared, fail), [](std::exception_ptr) {});
    EXPECT_EQ(result.get_future().get(), fail ? "thrown disk gone" : "value 7");
  }
  runtime.shutdown();
  EXPECT_EQ(shared.use_count(), 1);
}

// Works until asked to stop; `started` is set once the work runs, so the
// stop is asked of running work however late a loaded machine starts it.
Task<void> work_until_stopped(Runtime& runtime, std::stop_token stop, std::promise<void>& started,
                              std::promise<bool>& stopped) {
  // The loop ends only on a stop request, so the work can return nothing but true; the pool passes
  // in the token given to blocking().
  auto work = [&started](std::stop_token token) {
    started.set_value();
    while (!token.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return token.stop_requested();
  };
  stopped.set_value(co_await runtime.blocking(std::move(stop), std::move(work)));
}

TEST(Runtime, BlockingWorkCanBeAskedToStop) {
  Runtime runtime(2, 2);
  std::stop_source source;
  std::promise<void> started;
  std::promise<bool> stopped;
  runtime.spawn(work_until_stopped(runtime, source.get_token(), started, stopped), [](std::exception_ptr) {});
  // Asking for the stop before this point could end the work before its loop had run once. The
  // time limits turn a lost start or stop into a failure instead of a hang.
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  source.request_stop();
  auto result = stopped.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

}  // namespace
}  // namespace tx::core
