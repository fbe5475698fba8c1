// The desktop shell: GTK 3 windows, each with one WebKit2GTK web view on the
// application's own content.
//
// Threads: every GTK and WebKit object lives on the main thread, which runs
// the GLib main loop. The Shell calls may come from any thread; window work
// is done at once on the main thread and posted to it from elsewhere, so no
// caller ever waits for the window system (only monitors() waits, for its
// answer). Page calls are handed to hooks.call on a dedicated IPC thread,
// one at a time in arrival order; their replies go back through the main
// thread. The window states that the query calls answer are kept in a copy
// that the main thread updates, so queries need no hop either.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "shell/gtk/call_thread.h"
#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/web_window.h"
#include "shell/main_loop.h"
#include "shell/shell.h"

typedef struct _GdkPixbuf GdkPixbuf;

namespace tx::shell::gtk {

class TrayIcon;

struct GtkShellOptions {
  // Test builds only: lets WebKitWebDriver attach through the inspector
  // server named in WEBKIT_INSPECTOR_SERVER and drive the main window.
  bool automation = false;
};

class GtkShell final : public Shell, private WebWindowHost {
  friend struct GtkShellCallbacks;

 public:
  // Takes the toolkit's own options (--display, --gtk-module, …) out of
  // argv without opening the display.
  static void strip_toolkit_options(int& argc, char**& argv);
  // Opens the display; fails (Unsupported) when there is none. Call once,
  // on the main thread, before constructing the shell.
  static Result<void> initialize_toolkit(int& argc, char**& argv);

  // On the main thread, after initialize_toolkit.
  explicit GtkShell(GtkShellOptions options = {});
  ~GtkShell() override;

  // The icon of every window opened from now on: straight-alpha RGBA rows.
  void set_default_icon(std::span<const std::uint8_t> rgba, int width, int height);
  // The backdrop tint each window has now (nullopt = none).
  std::optional<Rgba> backdrop(std::string_view label) const;
  // Whether a tray host shows the notification-area icon (main thread).
  bool tray_connected() const;

  void emit_json(std::string_view event, std::string payload_json,
                 std::optional<std::string_view> target) override;
  bool has_window(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  std::optional<WindowState> window_state(std::string_view label) const override;
  bool show_window(std::string_view label) override;
  bool hide_window(std::string_view label) override;
  bool minimize_window(std::string_view label) override;
  Result<void> create_window(const WindowSpec& spec) override;
  Result<void> present_window(std::string_view label) override;
  Result<void> request_close(std::string_view label) override;
  Result<void> destroy_window(std::string_view label) override;
  Result<void> set_window_title(std::string_view label, std::string_view title) override;
  Result<void> operate_window(std::string_view label, const WindowOperation& operation) override;
  Result<void> set_window_backdrop(std::string_view label, std::optional<Rgba> tint) override;
  Result<void> set_webview_visible(std::string_view label, bool visible) override;
  Result<void> evaluate_script(std::string_view label, std::string script) override;
  Result<void> reload(std::string_view label) override;
  Result<std::vector<MonitorInfo>> monitors() const override;
  Result<void> set_tray_icon(std::optional<TrayIconSpec> spec) override;
  Result<void> set_tray_icon_image(TrayImage image) override;
  Result<ShareMountOutcome> mount_network_share(std::string_view label,
                                                const std::string& uri) override;
  Result<std::optional<std::string>> show_popup_menu(
      std::string_view label, int x, int y, const std::vector<PopupMenuEntry>& entries) override;
  Result<std::uint32_t> drag_files_out(std::string_view label,
                                       const std::vector<std::string>& paths,
                                       std::uint32_t effect) override;
  Result<ModifierKeys> modifier_keys() const override;
  Result<void> set_file_clipboard(std::string_view label, const std::vector<std::string>& paths,
                                  ClipboardEffect effect) override;
  Result<void> show_open_with_chooser(std::string_view label, const std::string& path) override;
  void set_hooks(ShellHooks hooks) override;
  Result<void> run_on_main_thread(std::function<void()> task) override;
  int run() override;
  Result<void> exit(int code) override;
  void terminate(int code) override;

 private:
  struct MirroredWindow {
    WindowState state;
    std::optional<Rgba> backdrop;
  };

  // WebWindowHost, on the main thread.
  bool window_close_requested(WebWindow& window) override;
  void window_destroyed(WebWindow& window) override;
  void window_state_changed(WebWindow& window) override;
  void web_process_terminated(WebWindow& window, int reason) override;
  void page_called(WebWindow& window, PageCall call, std::unique_ptr<PageReply> reply) override;
  bool media_key_pressed(WebWindow& window, const char* key_name) override;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  // Runs the task now on the main thread, or posts it there.
  Result<void> on_main(std::function<void()> task) const;
  // Runs the work on the main thread and waits for its answer: bounded, or,
  // for work that waits on the user (a menu, a drag), until it is done;
  // fails when the loop ends without running it.
  template <class T>
  Result<T> answer_on_main(std::function<Result<T>()> work, bool bounded = true) const;
  // Runs `work` with the window on the main thread; fails when it is unknown.
  Result<void> with_window(std::string_view label, std::function<void(WebWindow&)> work);
  WebWindow* find_window(std::string_view label) const;
  bool update_mirror(std::string_view label, WindowState state);
  bool deliver_window_event(std::string_view label, const WindowEvent& event);
  void ensure_schemes();
  void open_window(const WindowSpec& spec);
  void request_exit(int code);
  std::string tray_icon_folder();
  // Writes the picture into the tray folder once; its icon name, or empty.
  std::string tray_image_name(const TrayImage& image);

  GtkShellOptions options_;
  std::thread::id main_thread_;
  mutable MainLoop loop_;
  ShellHooks hooks_;
  bool schemes_registered_ = false;
  GObjectPtr<struct _WebKitWebContext> context_;
  GObjectPtr<GdkPixbuf> icon_;
  std::string tray_folder_;
  // The files written into tray_folder_, removed with it.
  std::vector<std::string> tray_files_;

  // Main thread only.
  std::map<std::string, std::unique_ptr<WebWindow>, std::less<>> windows_;
  std::vector<std::unique_ptr<WebWindow>> closed_windows_;
  std::unique_ptr<TrayIcon> tray_;
  // Translucency needs a compositing manager; it can come and go.
  std::atomic<bool> composited_{false};

  mutable std::mutex mirror_mutex_;
  std::map<std::string, MirroredWindow, std::less<>> mirror_;

  CallThread calls_;
};

}  // namespace tx::shell::gtk
