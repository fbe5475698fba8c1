// Observers on the main window's web view, installed once at start-up: a
// renderer process that ends leaves a health record, and minimising or
// restoring the window hides or shows the web view and restarts the heartbeat
// clock on restore. The destruction of the main window takes them down.
//
// The shell reports all of this through its one window-event hook, so the
// hooks are a small managed state that `handle_window_event` consults.
#pragma once

#include <mutex>
#include <optional>
#include <string_view>

#include "shell/shell_types.h"

namespace tx::core {
class App;
}

namespace tx::app::lifecycle {

class WebviewLifecycleHooks {
 public:
  // Installed for the window "main"; `minimized` is its state at that moment.
  void install(bool minimized);
  void uninstall();
  bool installed() const;

  // Takes a size change: the new visibility when the window went from
  // minimised to not minimised or back, nothing otherwise.
  std::optional<bool> take_visibility_change(bool minimized);

 private:
  mutable std::mutex mutex_;
  bool installed_ = false;
  bool minimized_ = false;
};

// Runs on the main thread during setup. Failures go to the health log.
void install_webview_lifecycle_hooks(core::App& app);

// The hooks' part of a window event of "main"; does nothing before they are
// installed or after the window is gone.
void observe_main_window_event(core::App& app, const shell::WindowEvent& event);

}  // namespace tx::app::lifecycle
