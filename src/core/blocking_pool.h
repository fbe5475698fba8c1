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
//
// Work is taken in the order its call arrived, not the order it was handed
// over: calls pass through several threads before they reach the pool, and
// any of those can be held up while later calls overtake it. A call's
// first hand-over carries the number its call drew on arrival (see
// ArrivalScope); all other work draws its number when it is handed over,
// so it queues behind every call that arrived before it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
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
    Ticket& operator=(Ticket&& other) noexcept;

   private:
    BlockingPool* pool_;
  };

  // The next number in arrival order; one sequence for the whole process.
  static std::uint64_t next_order();

  // While it lives, work this thread hands over takes `order` in place of a
  // number of its own: the call being started passes on its arrival.
  class ArrivalScope {
   public:
    explicit ArrivalScope(std::uint64_t order);
    ~ArrivalScope();
    ArrivalScope(const ArrivalScope&) = delete;
    ArrivalScope& operator=(const ArrivalScope&) = delete;

   private:
    std::optional<std::uint64_t> previous_;
  };

  // The order of the work this pool thread is running; none on other
  // threads. Queues further down (the decode budget) keep the same order.
  static std::optional<std::uint64_t> running_order();

  // Runs job on a pool thread.
  template <class F>
  void post(F&& job) {
    enqueue(Job{handover_order(), 0, Ticket(*this), std::forward<F>(job)});
  }

  unsigned max_threads() const { return max_threads_; }
  unsigned eager_threads() const { return eager_threads_; }
  std::size_t started_threads() const { return started_.load(); }
  // Work queued or running, whose tickets are still held.
  std::size_t outstanding() const { return outstanding_.load(); }

  // Stops taking work, lets queued and running work finish, joins every thread.
  void join();

 private:
  struct Job {
    std::uint64_t order;
    std::uint64_t sequence;  // ties: the first handed over runs first
    Ticket ticket;
    std::move_only_function<void()> run;
  };
  // Smallest order, then smallest sequence, at the heap's top.
  static bool runs_later(const Job& a, const Job& b) {
    return a.order != b.order ? a.order > b.order : a.sequence > b.sequence;
  }
  static std::uint64_t handover_order();
  void enqueue(Job job);
  void run_jobs();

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
  std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::uint64_t next_sequence_ = 0;
  std::size_t running_ = 0;
  bool draining_ = false;  // threads leave once nothing is queued or running
  // Last, so that work still queued at destruction drops its tickets while
  // the counters above exist.
  std::vector<Job> queue_;
};

}  // namespace tx::core
