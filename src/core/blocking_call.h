// Blocking work awaited with one hand-over each way: the work is posted to
// the blocking pool, and its result to the awaiting task's own executor.
// Runtime::blocking starts a task on the pool with co_spawn instead, whose
// task ends without suspending and so makes one more hop inside the pool
// (waking a second pool thread) before it answers; calls made by the
// thousand, such as the queue's preparations and claim checks, use this.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/runtime.h"

namespace tx::core {
namespace blocking_detail {

template <class R, class Work>
Task<R> await_on_pool(Runtime& runtime, std::shared_ptr<Work> work) {
  auto initiate = [&runtime, work = std::move(work)](auto handler) mutable {
    auto resume = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    runtime.post_blocking([handler = std::move(handler), resume = std::move(resume),
                           work = std::move(work)]() mutable {
      std::exception_ptr failure;
      std::optional<R> result;
      try {
        result.emplace((*work)());
      } catch (...) {
        failure = std::current_exception();
      }
      work.reset();  // the callable's captures go here, on the pool
      boost::asio::post(resume.get_executor(), [handler = std::move(handler), failure,
                                                result = std::move(result)]() mutable {
        std::move(handler)(failure, std::move(result));
      });
    });
  };
  std::optional<R> result = co_await boost::asio::async_initiate<
      const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<R>)>(
      std::move(initiate), boost::asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace blocking_detail

// Runs fn on the blocking pool; the awaiting task resumes on its executor
// with fn's result, or fn's exception thrown. Not a coroutine itself: the
// callable moves to the heap before anything is awaited (core/runtime.h).
template <class F>
Task<std::invoke_result_t<std::decay_t<F>>> blocking_call(Runtime& runtime, F&& fn) {
  using Result = std::invoke_result_t<std::decay_t<F>>;
  static_assert(!std::is_void_v<Result>, "blocking_call returns the work's result");
  auto work = std::make_shared<std::decay_t<F>>(std::forward<F>(fn));
  return blocking_detail::await_on_pool<Result>(runtime, std::move(work));
}

}  // namespace tx::core
