// Waiting between tasks of the runtime without holding a worker: a one-way
// flag that tasks await (a stop signal, the end of a server) and a lock whose
// holder may await other work while it holds it. Both hand a waiter back to
// the executor it waited on, never resuming it inside the caller of set() or
// unlock().
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/runtime.h"

namespace tx::core {

// Starts clear, is set once and stays set. Thread-safe.
class AsyncEvent {
 public:
  AsyncEvent() = default;
  AsyncEvent(const AsyncEvent&) = delete;
  AsyncEvent& operator=(const AsyncEvent&) = delete;

  void set() {
    std::vector<std::move_only_function<void()>> woken;
    {
      std::lock_guard lock(mutex_);
      if (set_) return;
      set_ = true;
      woken.swap(waiters_);
    }
    for (auto& wake : woken) wake();
  }

  bool is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
  }

  // Returns once the event is set (at once when it is already).
  Task<void> wait() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          std::unique_lock lock(mutex_);
          if (set_) {
            lock.unlock();
            boost::asio::post(std::move(handler));
            return;
          }
          waiters_.emplace_back([handler = std::move(handler)]() mutable {
            boost::asio::post(std::move(handler));
          });
        },
        boost::asio::use_awaitable);
  }

 private:
  mutable std::mutex mutex_;
  bool set_ = false;
  std::vector<std::move_only_function<void()>> waiters_;
};

// A lock for tasks: lock() waits without blocking a thread, in arrival order.
// The guard unlocks when it goes, handing the lock straight to the next waiter.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->unlock();
    }
    bool owns() const { return owner_ != nullptr; }

   private:
    AsyncMutex* owner_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  std::optional<Guard> try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

  Task<Guard> lock() {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          std::unique_lock lock(mutex_);
          if (!locked_) {
            locked_ = true;
            lock.unlock();
            boost::asio::post(std::move(handler));
            return;
          }
          waiters_.emplace_back([handler = std::move(handler)]() mutable {
            boost::asio::post(std::move(handler));
          });
        },
        boost::asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  void unlock() {
    std::move_only_function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      // Stays locked: ownership passes to the first waiter.
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next();
  }

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::move_only_function<void()>> waiters_;
};

}  // namespace tx::core
