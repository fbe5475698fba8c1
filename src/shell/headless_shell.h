// A shell without a display: windows are labels with a state, events go to a
// sink (the headless host prints them) and, when asked, into a record that
// tests inspect. Tests drive what a desktop would do (close requests, state
// changes, renderer crashes, monitors) through the simulate_* calls.
#pragma once

#include <functional>
#include <map>
#include <mutex>

#include "shell/main_loop.h"
#include "shell/shell.h"

namespace tx::shell {

struct EmittedEvent {
  std::string event;
  std::optional<std::string> target;
  std::string payload_json;
};

// What the application asked of the desktop, in order, for tests to read:
// "title main Tarvex", "backdrop main on", "script main ...", "reload main",
// "tray on", "present main", "destroy viewer-1", ...
using ShellAction = std::string;

class HeadlessShell final : public Shell {
 public:
  using EventSink = std::function<void(const EmittedEvent&)>;

  explicit HeadlessShell(EventSink sink = {}, bool record_events = false);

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
  // Recorded as "window {label} {operation}" ("window viewer-1 size physical 800x600").
  Result<void> operate_window(std::string_view label, const WindowOperation& operation) override;
  Result<void> set_window_backdrop(std::string_view label, std::optional<Rgba> tint) override;
  Result<void> set_webview_visible(std::string_view label, bool visible) override;
  Result<void> evaluate_script(std::string_view label, std::string script) override;
  Result<void> reload(std::string_view label) override;
  Result<std::vector<MonitorInfo>> monitors() const override;
  Result<void> set_tray_icon(std::optional<TrayIconSpec> spec) override;
  Result<void> set_tray_icon_image(TrayImage image) override;
  // No desktop to ask for credentials: fails like the other desktop calls.
  Result<ShareMountOutcome> mount_network_share(std::string_view label,
                                                const std::string& uri) override;
  Result<std::optional<std::string>> show_popup_menu(
      std::string_view label, int x, int y, const std::vector<PopupMenuEntry>& entries) override;
  Result<std::uint32_t> drag_files_out(std::string_view label,
                                       const std::vector<std::string>& paths,
                                       std::uint32_t effect) override;
  Result<ModifierKeys> modifier_keys() const override;
  // There is no desktop to hand files or a chooser to: both fail.
  Result<void> set_file_clipboard(std::string_view label, const std::vector<std::string>& paths,
                                  ClipboardEffect effect) override;
  Result<void> show_open_with_chooser(std::string_view label, const std::string& path) override;
  void set_hooks(ShellHooks hooks) override;
  Result<void> run_on_main_thread(std::function<void()> task) override;
  int run() override;
  Result<void> exit(int code) override;
  void terminate(int code) override;

  // --- for tests and the headless host ---
  void open_window(std::string label, WindowState state = {});
  void close_window(std::string_view label);
  std::vector<EmittedEvent> recorded_events() const;
  std::vector<ShellAction> recorded_actions() const;
  const ShellHooks& hooks() const { return hooks_; }

  void set_monitors(Result<std::vector<MonitorInfo>> monitors);
  // Makes the named operation fail with the text, as an Io failure
  // ("backdrop", "title", "window", "script", "reload", "present", "close",
  // "destroy", "tray", "webview").
  void fail_next(std::string operation, std::string text);
  // A desktop close request (the window's close button); true when it closed.
  bool simulate_close_request(std::string_view label);
  // A state change the desktop made (minimise, restore), reported to hooks.
  void simulate_state(std::string_view label, WindowState state);
  void simulate_web_process_terminated(std::string_view label, int reason);
  std::optional<TrayIconSpec> tray_icon() const;
  // The backdrop each window has now (nullopt = cleared or never set).
  std::optional<Rgba> backdrop(std::string_view label) const;

 private:
  bool update_window(std::string_view label, const std::function<void(WindowState&)>& change);
  Result<void> take_failure(std::string_view operation);
  void record(ShellAction action);
  bool deliver_window_event(std::string_view label, const WindowEvent& event);
  void remove_window(std::string_view label);

  EventSink sink_;
  bool record_events_;
  ShellHooks hooks_;
  mutable std::mutex mutex_;
  std::map<std::string, WindowState, std::less<>> windows_;
  std::map<std::string, Rgba, std::less<>> backdrops_;
  std::map<std::string, std::string, std::less<>> pending_failures_;
  Result<std::vector<MonitorInfo>> monitors_;
  std::optional<TrayIconSpec> tray_;
  std::vector<EmittedEvent> recorded_;
  std::vector<ShellAction> actions_;
  MainLoop loop_;
};

}  // namespace tx::shell
