// The thread on which page calls reach the application: one at a time, in
// the order they arrived, so the window's event loop never waits on a
// command and synchronous commands never overlap. It is a thread of its own
// rather than the runtime's: the shell sits beneath the core and its order
// of calls is one thread's order by definition.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tx::shell::gtk {

class CallThread {
 public:
  using Work = std::function<void()>;

  CallThread();
  // Finishes the work that is running, drops what is still queued, joins.
  ~CallThread();
  CallThread(const CallThread&) = delete;
  CallThread& operator=(const CallThread&) = delete;

  // False once the thread has been asked to stop.
  bool push(Work work);
  // Queued work is dropped: once the event loop has ended, no page is left
  // to take the replies. Waits for the running work to end.
  void stop();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Work> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tx::shell::gtk
