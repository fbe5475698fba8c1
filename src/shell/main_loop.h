// The main thread's GLib event loop, shared by every shell implementation.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace tx::shell {

class MainLoop {
 public:
  MainLoop();
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Returns the failure text once an exit was requested.
  std::optional<std::string> post(std::function<void()> task);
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
