// The application shell: the windows, the event channel to the pages and the
// main thread's event loop. The core talks to the desktop only through this
// interface, so the same core runs in real windows and headless.
//
// Failures carry the shell's own text (Error::text()), so commands can hand
// them to the page unchanged; their kind says a missing window (NotFound)
// from a facility the desktop lacks (Unsupported) from anything else (Io).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "shell/shell_types.h"

namespace tx::shell {

class Shell {
 public:
  virtual ~Shell() = default;

  // --- events to pages -----------------------------------------------------
  // Sends an event to one window, or to every window when target is empty.
  // The payload is JSON text, delivered byte for byte.
  virtual void emit_json(std::string_view event, std::string payload_json,
                         std::optional<std::string_view> target) = 0;
  // The same with a record (or any value the codec writes) as the payload.
  template <class T>
  void emit(std::string_view event, const T& payload, std::optional<std::string_view> target) {
    emit_json(event, json::to_text(payload), target);
  }
  // An event whose payload is null.
  void emit(std::string_view event, std::optional<std::string_view> target) {
    emit_json(event, "null", target);
  }

  // --- windows -------------------------------------------------------------
  virtual bool has_window(std::string_view label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual std::optional<WindowState> window_state(std::string_view label) const = 0;
  virtual bool show_window(std::string_view label) = 0;
  virtual bool hide_window(std::string_view label) = 0;
  virtual bool minimize_window(std::string_view label) = 0;

  // Opens a window with a web view on the application's own content.
  virtual Result<void> create_window(const WindowSpec& spec) = 0;
  // Shows, restores from minimised and focuses (bringing it to the front).
  virtual Result<void> present_window(std::string_view label) = 0;
  // A close request: it passes the window-event handler, which may hold it.
  virtual Result<void> request_close(std::string_view label) = 0;
  // Destroys the window at once; nothing can hold it.
  virtual Result<void> destroy_window(std::string_view label) = 0;
  virtual Result<void> set_window_title(std::string_view label, std::string_view title) = 0;
  // Shows, minimises, maximises, focuses, moves, resizes... one window.
  virtual Result<void> operate_window(std::string_view label, const WindowOperation& operation) = 0;
  // Applies (tint given) or clears (nullopt) the translucent backdrop.
  virtual Result<void> set_window_backdrop(std::string_view label, std::optional<Rgba> tint) = 0;
  // Whether the window's web view renders; hidden views may throttle.
  virtual Result<void> set_webview_visible(std::string_view label, bool visible) = 0;

  // --- web views -----------------------------------------------------------
  // Evaluates a script in the window's page without waiting for a result.
  virtual Result<void> evaluate_script(std::string_view label, std::string script) = 0;
  virtual Result<void> reload(std::string_view label) = 0;

  // --- desktop -------------------------------------------------------------
  // Monitors in the order the display system enumerates them.
  virtual Result<std::vector<MonitorInfo>> monitors() const = 0;
  // Shows (spec given) or removes (nullopt) the notification-area icon.
  virtual Result<void> set_tray_icon(std::optional<TrayIconSpec> spec) = 0;
  // Swaps the picture of the shown icon, keeping the icon and its menu.
  virtual Result<void> set_tray_icon_image(TrayImage image) = 0;
  // Puts local files on the desktop's clipboard the way file managers
  // exchange them, so other programs paste them as copies or moves.
  virtual Result<void> set_file_clipboard(std::string_view label,
                                          const std::vector<std::string>& paths,
                                          ClipboardEffect effect) = 0;
  // Shows the desktop's chooser of a program to open one file with, over
  // the window; answers once it is shown.
  virtual Result<void> show_open_with_chooser(std::string_view label, const std::string& path) = 0;

  // Mounts a network share ("smb://SERVER/SHARE") for the user, over the
  // window: the desktop asks for credentials in a dialog of its own and keeps
  // the connection; the program never sees them. Waits until the user is
  // done, however long the dialog stays open.
  virtual Result<ShareMountOutcome> mount_network_share(std::string_view label,
                                                        const std::string& uri) = 0;

  // Shows a pop-up menu over the window at a screen position and waits
  // until it closes: the chosen entry's id, or nullopt when dismissed.
  virtual Result<std::optional<std::string>> show_popup_menu(
      std::string_view label, int x, int y, const std::vector<PopupMenuEntry>& entries) = 0;
  // Drags local files out of the window as a URI list, offering exactly
  // the effect given (copy 1, move 2, link 4), and waits for the drop: the
  // effect the target chose, 0 when cancelled.
  virtual Result<std::uint32_t> drag_files_out(std::string_view label,
                                               const std::vector<std::string>& paths,
                                               std::uint32_t effect) = 0;
  // The modifier keys held now.
  virtual Result<ModifierKeys> modifier_keys() const = 0;

  // --- hooks the application installs before run() -------------------------
  virtual void set_hooks(ShellHooks hooks) = 0;

  // --- main loop -----------------------------------------------------------
  // Queues work for the main thread's event loop. Fails (with the shell's
  // text) once the loop has stopped.
  virtual Result<void> run_on_main_thread(std::function<void()> task) = 0;
  // Runs the main thread's event loop until it ends; returns its exit code.
  // Calls hooks.ready once the loop runs and the configured windows exist.
  virtual int run() = 0;
  // An exit request with the given code; callable from any thread. It passes
  // hooks.exit_requested, which may hold it. Fails when the loop is gone.
  virtual Result<void> exit(int code) = 0;
  // Ends the event loop with the code at once, past every hook (a second
  // instance handing over, an exit request that cannot be delivered).
  virtual void terminate(int code) = 0;
};

}  // namespace tx::shell
