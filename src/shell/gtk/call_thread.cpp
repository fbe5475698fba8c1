/*
 * Passes work from push to a single thread through a queue guarded by mutex_, until stop ends that
 * thread.
 */
#include "shell/gtk/call_thread.h"

#include <pthread.h>

namespace tx::shell::gtk {

CallThread::CallThread() : thread_([this] { run(); }) {
  pthread_setname_np(thread_.native_handle(), "tx-ipc");
}

CallThread::~CallThread() { stop(); }

bool CallThread::push(Work work) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(work));
  }
  ready_.notify_one();
  return true;
}

void CallThread::stop() {
  // Declared outside the lock, so the destructors of dropped work run after mutex_ is free again.
  std::deque<Work> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  ready_.notify_one();
  // Work may call stop itself; a thread cannot join itself, so the join is skipped there.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void CallThread::run() {
  for (;;) {
    Work work;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs unlocked, so work can push more work.
    work();
  }
}

}  // namespace tx::shell::gtk
