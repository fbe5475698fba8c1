// The async runtime: a pool of workers that runs the asynchronous commands as
// coroutines, and a separate pool for blocking work (file system, databases,
// decoding) so that no worker waits on I/O.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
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

  // Runs job on a worker and returns at once.
  template <class F>
  void post(F&& job) {
    boost::asio::post(io_, std::forward<F>(job));
  }

  // Starts a task on the workers; `done` receives its exception, if any.
  void spawn(Task<void> task, std::function<void(std::exception_ptr)> done);

  // Runs fn on the blocking pool; the awaiting task resumes on a worker with
  // fn's result (or its exception). Not a coroutine itself: the callable
  // moves to the heap before anything is awaited.
  //
  // GCC 12 destroys the temporaries of an awaited expression twice, so a
  // callable that owns anything (captures by value) must be a named local
  // moved in, never a lambda written inside the co_await.
  template <class F>
  Task<std::invoke_result_t<std::decay_t<F>>> blocking(F&& fn) {
    using Result = std::invoke_result_t<std::decay_t<F>>;
    auto work = std::make_shared<std::decay_t<F>>(std::forward<F>(fn));
    return boost::asio::co_spawn(
        blocking_.executor(),
        [work = std::move(work), ticket = BlockingPool::Ticket(blocking_)]() -> Task<Result> {
          co_return (*work)();
        },
        boost::asio::use_awaitable);
  }

  // The same for work that can be asked to stop: fn receives the token and
  // checks it between its steps (between items of a walk, chunks of a copy),
  // so a cancelled operation or a closing application does not wait for it.
  template <class F>
  Task<std::invoke_result_t<std::decay_t<F>, std::stop_token>> blocking(std::stop_token stop, F&& fn) {
    using Result = std::invoke_result_t<std::decay_t<F>, std::stop_token>;
    auto work = std::make_shared<std::decay_t<F>>(std::forward<F>(fn));
    return boost::asio::co_spawn(
        blocking_.executor(),
        [work = std::move(work), stop = std::move(stop), ticket = BlockingPool::Ticket(blocking_)]()
            -> Task<Result> { co_return (*work)(stop); },
        boost::asio::use_awaitable);
  }

  // Stops accepting work, lets running work finish, joins every thread.
  void shutdown();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  BlockingPool blocking_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

}  // namespace tx::core
