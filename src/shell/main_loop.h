// The main thread's GLib event loop, shared by every shell implementation.
#pragma once

#include <atomic>
#include <functional>

#include "base/error.h"

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace tx::shell {

class MainLoop {
 public:
  MainLoop();
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Fails (main_loop_ended) once an exit was requested.
  Result<void> post(std::function<void()> task);
  int run();
  void quit(int code);
  bool exit_requested() const { return quit_requested_.load(); }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::atomic<int> exit_code_{0};
  std::atomic<bool> quit_requested_{false};
};

}  // namespace tx::shell
