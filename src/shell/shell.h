// The application shell: the windows, the event channel to the pages and the
// main thread's event loop. The core talks to the desktop only through this
// interface, so the same core runs in real windows and headless.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tx::shell {

struct WindowState {
  bool visible = false;
  bool minimized = false;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends an event to one window, or to every window when target is empty.
  // The payload is JSON text, delivered byte for byte.
  virtual void emit(std::string_view event, std::string payload_json,
                    std::optional<std::string_view> target) = 0;

  virtual bool has_window(std::string_view label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual std::optional<WindowState> window_state(std::string_view label) const = 0;
  virtual bool show_window(std::string_view label) = 0;
  virtual bool hide_window(std::string_view label) = 0;
  virtual bool minimize_window(std::string_view label) = 0;

  // Queues work for the main thread's event loop. Fails (with the shell's
  // text) once the loop has stopped.
  virtual std::optional<std::string> run_on_main_thread(std::function<void()> task) = 0;

  // Runs the main thread's event loop until exit() is called; returns its code.
  virtual int run() = 0;
  // Ends the event loop with the given exit code; callable from any thread.
  virtual void exit(int code) = 0;
};

}  // namespace tx::shell
