// The async runtime: a pool of workers that runs the asynchronous commands as
// coroutines, and a separate pool for blocking work (file system, databases,
// decoding) so that no worker waits on I/O.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/blocking_pool.h"

namespace tx::core {

template <class T>
using Task = boost::asio::awaitable<T>;

class Runtime {
 public:
  // Zero picks a size from the number of cores.
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  // Runs job on the blocking pool and returns at once.
  template <class F>
  void post_blocking(F&& job) {
    blocking_.post(std::forward<F>(job));
  }

  // The most threads the blocking pool grows to.
  unsigned blocking_threads() const { return blocking_.max_threads(); }
  // Blocking work handed over and not yet done.
  std::size_t blocking_outstanding() const { return blocking_.outstanding(); }

  // Runs job on a worker and returns at once.
  template <class F>
  void post(F&& job) {
    boost::asio::post(io_, std::forward<F>(job));
  }

  // Starts a task on the workers; `done` receives its exception, if any.
  void spawn(Task<void> task, std::function<void(std::exception_ptr)> done);

  // Runs fn on the blocking pool; the awaiting task resumes on its own
  // executor with fn's result (or its exception). Not a coroutine itself:
  // the callable moves to the heap before anything is awaited.
  //
  // GCC 12 destroys the temporaries of an awaited expression twice, so a
  // callable that owns anything (captures by value) must be a named local
  // moved in, never a lambda written inside the co_await.
  template <class F>
  Task<std::invoke_result_t<std::decay_t<F>>> blocking(F&& fn) {
    using Result = std::invoke_result_t<std::decay_t<F>>;
    auto work = std::make_shared<std::decay_t<F>>(std::forward<F>(fn));
    return await_on_pool<Result>([work = std::move(work)]() mutable { return (*work)(); });
  }

  // The same for work that can be asked to stop: fn receives the token and
  // checks it between its steps (between items of a walk, chunks of a copy),
  // so a cancelled operation or a closing application does not wait for it.
  template <class F>
  Task<std::invoke_result_t<std::decay_t<F>, std::stop_token>> blocking(std::stop_token stop, F&& fn) {
    using Result = std::invoke_result_t<std::decay_t<F>, std::stop_token>;
    auto work = std::make_shared<std::decay_t<F>>(std::forward<F>(fn));
    return await_on_pool<Result>(
        [work = std::move(work), stop = std::move(stop)]() mutable { return (*work)(stop); });
  }

  // Stops accepting work, lets running work finish, joins every thread.
  void shutdown();

 private:
  // One hand-over each way: the job is posted to the pool and its outcome to
  // the awaiting task's executor. (A task started on the pool with co_spawn
  // would end without suspending and hop once more inside the pool, waking a
  // second pool thread, before it answered.) The job, with everything it
  // captured, is destroyed on the pool.
  template <class Result, class Job>
  static void run_and_hand_back(std::optional<Job>& job, auto& handler, auto& resume) {
    std::exception_ptr failure;
    if constexpr (std::is_void_v<Result>) {
      try {
        (*job)();
      } catch (...) {
        failure = std::current_exception();
      }
      job.reset();
      boost::asio::post(resume.get_executor(), [handler = std::move(handler), failure]() mutable {
        std::move(handler)(failure);
      });
    } else {
      std::optional<Result> result;
      try {
        result.emplace((*job)());
      } catch (...) {
        failure = std::current_exception();
      }
      job.reset();
      boost::asio::post(resume.get_executor(), [handler = std::move(handler), failure,
                                                result = std::move(result)]() mutable {
        std::move(handler)(failure, std::move(result));
      });
    }
  }

  template <class Result, class Job>
  auto initiate_on_pool(Job job) {
    return [this, job = std::optional<Job>(std::move(job))](auto handler) mutable {
      auto resume = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
      blocking_.post([handler = std::move(handler), resume = std::move(resume),
                      job = std::move(job)]() mutable {
        run_and_hand_back<Result, Job>(job, handler, resume);
      });
    };
  }

  template <class Result, class Job>
  Task<Result> await_on_pool(Job job) {
    if constexpr (std::is_void_v<Result>) {
      return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                         void(std::exception_ptr)>(
          initiate_on_pool<Result>(std::move(job)), boost::asio::use_awaitable);
    } else {
      return unwrap(boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                void(std::exception_ptr, std::optional<Result>)>(
          initiate_on_pool<Result>(std::move(job)), boost::asio::use_awaitable));
    }
  }

  // The result travels as an optional, which a failure can leave empty.
  template <class Result>
  static Task<Result> unwrap(Task<std::optional<Result>> outcome) {
    co_return std::move(*co_await std::move(outcome));
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  BlockingPool blocking_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

}  // namespace tx::core
