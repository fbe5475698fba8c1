/*
 * Runs posted jobs in arrival order from one heap, with separate locks for the queue and the
 * thread list. A job's ticket raises the outstanding count, and may start a thread, before the job
 * is queued; a worker then pops, runs and destroys the job, which lowers the count again. Past the
 * eager limit a watcher compares these counts each interval and adds threads to a stalled pool.
 * join() drains the queue first, then ends the watcher.
 */
#include "core/blocking_pool.h"

#include <algorithm>

namespace tx::core {

namespace {
// hardware_concurrency() may return 0 when the count is unknown; that also gives two.
unsigned one_per_core() { return std::max(2u, std::thread::hardware_concurrency()); }

std::atomic<std::uint64_t> arrivals{0};
thread_local std::optional<std::uint64_t> handover_arrival;
thread_local std::optional<std::uint64_t> running_job_order;
}  // namespace

std::uint64_t BlockingPool::next_order() { return arrivals.fetch_add(1, std::memory_order_relaxed); }

BlockingPool::ArrivalScope::ArrivalScope(std::uint64_t order) : previous_(handover_arrival) {
  handover_arrival = order;
}

BlockingPool::ArrivalScope::~ArrivalScope() { handover_arrival = previous_; }

std::optional<std::uint64_t> BlockingPool::running_order() { return running_job_order; }

// Hand-overs inside one scope share its number; the sequence given in enqueue() then separates
// them.
std::uint64_t BlockingPool::handover_order() { return handover_arrival ? *handover_arrival : next_order(); }

void BlockingPool::enqueue(Job job) {
  {
    std::lock_guard lock(queue_mutex_);
    job.sequence = next_sequence_++;
    queue_.push_back(std::move(job));
    std::push_heap(queue_.begin(), queue_.end(), runs_later);
  }
  queue_changed_.notify_one();
}

void BlockingPool::run_jobs() {
  std::unique_lock lock(queue_mutex_);
  for (;;) {
    // An empty queue is not enough to leave on: a running job may still post more.
    queue_changed_.wait(lock, [this] { return !queue_.empty() || (draining_ && running_ == 0); });
    if (queue_.empty()) break;
    std::pop_heap(queue_.begin(), queue_.end(), runs_later);
    std::optional<Job> job(std::move(queue_.back()));
    queue_.pop_back();
    ++running_;
    lock.unlock();
    running_job_order = job->order;
    job->run();
    running_job_order.reset();
    // The captures and the ticket go before the next job is taken.
    job.reset();
    lock.lock();
    --running_;
    // Idle workers wait on running_ too, so the last job of a drain must wake them.
    if (draining_ && running_ == 0 && queue_.empty()) queue_changed_.notify_all();
  }
  // Wake the others: nothing is left for them either.
  queue_changed_.notify_all();
}

BlockingPool::BlockingPool(unsigned max_threads, unsigned eager_threads)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      eager_threads_(std::min(max_threads_, eager_threads != 0 ? eager_threads : one_per_core())) {}

BlockingPool::~BlockingPool() { join(); }

BlockingPool::Ticket::Ticket(BlockingPool& pool) : pool_(&pool) { pool.work_arrived(); }

BlockingPool::Ticket::~Ticket() {
  if (pool_ != nullptr) pool_->work_done();
}

BlockingPool::Ticket& BlockingPool::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    if (pool_ != nullptr) pool_->work_done();
    pool_ = other.pool_;
    other.pool_ = nullptr;
  }
  return *this;
}

void BlockingPool::work_arrived() {
  const std::size_t outstanding = outstanding_.fetch_add(1) + 1;
  const std::size_t started = started_.load();
  // A thread is free for it, or the watcher already looks after the backlog.
  if (started >= outstanding || started >= max_threads_) return;
  if (started >= eager_threads_ && watching_.load()) return;
  std::lock_guard lock(threads_mutex_);
  if (joined_) return;
  // Counted again under the lock, since another arrival may have started the thread already: with
  // three pieces outstanding, two threads become three, but three stay three.
  if (threads_.size() < eager_threads_) {
    if (threads_.size() < outstanding) start_thread_locked();
    return;
  }
  if (!starving_locked()) return;
  watching_ = true;
  if (!watcher_.joinable()) {
    watcher_ = std::thread([this] { watch_for_starvation(); });
  } else {
    starvation_possible_.notify_one();
  }
}

void BlockingPool::work_done() {
  finished_.fetch_add(1);
  outstanding_.fetch_sub(1);
}

void BlockingPool::start_thread_locked() {
  threads_.emplace_back([this] { run_jobs(); });
  started_.store(threads_.size());
}

bool BlockingPool::starving_locked() const {
  return threads_.size() < max_threads_ && outstanding_.load() > threads_.size();
}

void BlockingPool::watch_for_starvation() {
  std::unique_lock lock(threads_mutex_);
  while (!joined_) {
    if (!starving_locked()) {
      watching_ = false;
      // Work that arrived while the flag was still set did not wake us: it
      // counted itself first, so this second look sees it.
      if (starving_locked()) {
        watching_ = true;
        continue;
      }
      starvation_possible_.wait(lock, [this] { return joined_ || watching_.load(); });
      continue;
    }
    const std::size_t finished_before = finished_.load();
    const std::size_t busy = threads_.size();
    const auto deadline = std::chrono::steady_clock::now() + kStarvationInterval;
    starvation_possible_.wait_until(lock, deadline, [this] { return joined_; });
    if (joined_) break;
    // With four busy threads and work still waiting, three finishes in the interval add a thread,
    // four add none.
    if (starving_locked() && finished_.load() - finished_before < busy) start_thread_locked();
  }
}

void BlockingPool::join() {
  {
    std::lock_guard lock(threads_mutex_);
    // A second call returns at once, even while the first is still joining.
    if (joining_) return;
    joining_ = true;
  }
  {
    std::lock_guard lock(queue_mutex_);
    draining_ = true;
  }
  queue_changed_.notify_all();
  // The watcher goes on adding threads while the queue drains, so queued
  // work that waits for other queued work still ends; a thread added after
  // the last piece finished returns at once.
  for (std::size_t next = 0;; ++next) {
    // Threads are reached by index and swapped out because the watcher may grow the vector
    // meanwhile, and joining under its lock would block it. The emptied slots stay, so the size
    // remains the count of threads started.
    std::thread thread;
    {
      std::lock_guard lock(threads_mutex_);
      if (next == threads_.size()) {
        // Set under the lock that guards thread starts, so none can slip in unjoined.
        joined_ = true;
        break;
      }
      thread.swap(threads_[next]);
    }
    thread.join();
  }
  starvation_possible_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

}  // namespace tx::core
