#include "core/blocking_pool.h"

namespace tx::core {

BlockingPool::BlockingPool(unsigned max_threads)
    : max_threads_(max_threads == 0 ? 1 : max_threads), keep_running_(boost::asio::make_work_guard(io_)) {}

BlockingPool::~BlockingPool() { join(); }

BlockingPool::Ticket::Ticket(BlockingPool& pool) : pool_(&pool) { pool.work_arrived(); }

BlockingPool::Ticket::~Ticket() {
  if (pool_ != nullptr) pool_->outstanding_.fetch_sub(1);
}

void BlockingPool::work_arrived() {
  const std::size_t outstanding = outstanding_.fetch_add(1) + 1;
  std::lock_guard lock(threads_mutex_);
  // Every outstanding piece of work gets a thread of its own until the
  // maximum; beyond it, work queues as on a fixed pool.
  if (joined_ || threads_.size() >= outstanding || threads_.size() >= max_threads_) return;
  threads_.emplace_back([this] { io_.run(); });
}

std::size_t BlockingPool::started_threads() {
  std::lock_guard lock(threads_mutex_);
  return threads_.size();
}

void BlockingPool::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    if (joined_) return;
    joined_ = true;
    threads.swap(threads_);
  }
  keep_running_.reset();
  for (auto& thread : threads) thread.join();
}

}  // namespace tx::core
