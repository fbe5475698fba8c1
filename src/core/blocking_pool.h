// The threads that run blocking work. They start when work arrives rather than
// all at once: most commands of a short-lived process need one or two, and
// every thread made up front costs its stack and makes each later page fault
// of the process dearer. Once started, a thread stays until the pool joins.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace tx::core {

class BlockingPool {
 public:
  explicit BlockingPool(unsigned max_threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Held by one piece of work from before it is queued until it is done or
  // dropped; while it is held the pool keeps a thread for it, up to the
  // maximum.
  class Ticket {
   public:
    explicit Ticket(BlockingPool& pool);
    ~Ticket();
    Ticket(Ticket&& other) noexcept : pool_(other.pool_) { other.pool_ = nullptr; }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    Ticket& operator=(Ticket&&) = delete;

   private:
    BlockingPool* pool_;
  };

  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }

  // Runs job on a pool thread.
  template <class F>
  void post(F&& job) {
    boost::asio::post(io_, [ticket = Ticket(*this), job = std::forward<F>(job)]() mutable { job(); });
  }

  unsigned max_threads() const { return max_threads_; }
  std::size_t started_threads();
  // Work queued or running, whose tickets are still held.
  std::size_t outstanding() const { return outstanding_.load(); }

  // Stops taking work, lets queued and running work finish, joins every thread.
  void join();

 private:
  void work_arrived();

  const unsigned max_threads_;
  std::atomic<std::size_t> outstanding_{0};
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
  bool joined_ = false;
  // Last, so that work still queued at destruction drops its tickets while
  // the counter above exists.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running_;
};

}  // namespace tx::core
