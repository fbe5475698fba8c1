// The threads that run blocking work. They start when work arrives rather than
// all at once: most commands of a short-lived process need one or two, and
// every thread made up front costs its stack and makes each later page fault
// of the process dearer. Once started, a thread stays until the pool joins.
//
// Up to one thread per core starts as soon as work waits for one. Beyond
// that, more threads only help work that waits on disks or peers, and they
// hurt a burst of short work (each wake-up then contends for the same queue),
// so a watcher adds one only when work has waited a whole interval during
// which fewer pieces finished than threads were busy: the running work is
// slow, not plentiful. Work that waits for other work therefore still gets
// threads of its own, one interval later each.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace tx::core {

class BlockingPool {
 public:
  // eager_threads 0: one per core (at least two).
  explicit BlockingPool(unsigned max_threads, unsigned eager_threads = 0);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  static constexpr std::chrono::milliseconds kStarvationInterval{1};

  // Held by one piece of work from before it is queued until it is done or
  // dropped; the pool counts it as waiting for a thread until then.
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
  unsigned eager_threads() const { return eager_threads_; }
  std::size_t started_threads() const { return started_.load(); }
  // Work queued or running, whose tickets are still held.
  std::size_t outstanding() const { return outstanding_.load(); }

  // Stops taking work, lets queued and running work finish, joins every thread.
  void join();

 private:
  void work_arrived();
  void work_done();
  void start_thread_locked();
  bool starving_locked() const;
  void watch_for_starvation();

  const unsigned max_threads_;
  const unsigned eager_threads_;
  std::atomic<std::size_t> outstanding_{0};
  std::atomic<std::size_t> finished_{0};
  std::atomic<std::size_t> started_{0};
  std::atomic<bool> watching_{false};
  std::mutex threads_mutex_;
  std::condition_variable starvation_possible_;
  std::vector<std::thread> threads_;
  std::thread watcher_;
  bool joining_ = false;
  bool joined_ = false;
  // Last, so that work still queued at destruction drops its tickets while
  // the counters above exist.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running_;
};

}  // namespace tx::core
