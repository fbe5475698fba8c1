// A counting semaphore awaited on the runtime: a waiting command holds no
// worker. Permits are granted strictly in the order they were asked for, so
// a waiter that asks for several holds back every later one until its
// permits are all free.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "core/runtime.h"

namespace tx::core {

class AsyncSemaphore;

// Permits held; given back when dropped.
class SemaphorePermits {
 public:
  SemaphorePermits() = default;
  SemaphorePermits(AsyncSemaphore* owner, std::size_t count) : owner_(owner), count_(count) {}
  SemaphorePermits(SemaphorePermits&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), count_(std::exchange(other.count_, 0)) {}
  SemaphorePermits& operator=(SemaphorePermits&& other) noexcept {
    if (this != &other) {
      release();
      owner_ = std::exchange(other.owner_, nullptr);
      count_ = std::exchange(other.count_, 0);
    }
    return *this;
  }
  ~SemaphorePermits() { release(); }
  void release();
  std::size_t count() const { return count_; }

 private:
  AsyncSemaphore* owner_ = nullptr;
  std::size_t count_ = 0;
};

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits) : capacity_(permits), available_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Resumes on the awaiting task's executor once `count` permits (at most
  // the capacity) are free and every earlier waiter has been served.
  Task<SemaphorePermits> acquire(std::size_t count = 1) {
    if (count > capacity_) count = capacity_;
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [this, count](auto handler) {
          auto resume = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
          enqueue(count, [handler = std::move(handler), resume = std::move(resume)]() mutable {
            auto executor = resume.get_executor();
            boost::asio::post(executor, std::move(handler));
          });
        },
        boost::asio::use_awaitable);
    co_return SemaphorePermits(this, count);
  }

  std::size_t available() const {
    std::lock_guard lock(mutex_);
    return available_;
  }
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

 private:
  friend class SemaphorePermits;
  struct Waiter {
    std::size_t count;
    std::move_only_function<void()> wake;
  };

  void enqueue(std::size_t count, std::move_only_function<void()> wake) {
    std::unique_lock lock(mutex_);
    if (waiters_.empty() && available_ >= count) {
      available_ -= count;
      lock.unlock();
      wake();
      return;
    }
    waiters_.push_back({count, std::move(wake)});
  }

  void give_back(std::size_t count) {
    std::vector<std::move_only_function<void()>> ready;
    {
      std::lock_guard lock(mutex_);
      available_ += count;
      while (!waiters_.empty() && available_ >= waiters_.front().count) {
        available_ -= waiters_.front().count;
        ready.push_back(std::move(waiters_.front().wake));
        waiters_.pop_front();
      }
    }
    for (auto& wake : ready) wake();
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::size_t available_;
  std::deque<Waiter> waiters_;
};

inline void SemaphorePermits::release() {
  if (owner_ != nullptr && count_ > 0) owner_->give_back(count_);
  owner_ = nullptr;
  count_ = 0;
}

}  // namespace tx::core
