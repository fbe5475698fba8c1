/*
 * Plays the part of the shell without a display: windows are entries in a map, and most operations
 * change or check that map and append a line of text that can be read back later. Such an
 * operation usually first spends a failure planned with fail_next, then checks the label, then
 * records itself. Window events go to the hooks on the calling thread, with the mutex released, so
 * a hook may call back into the shell. Removing the last window asks for an exit, which the hooks
 * may hold, and otherwise the main loop ends with the given code.
 */
#include "shell/headless_shell.h"

#include <cstdio>

#include <fmt/format.h>

#include "shell/shell_errors.h"

namespace tx::shell {
namespace {

constexpr std::string_view kNoDisplayText = "no display";

std::vector<MonitorInfo> default_monitors() {
  // One 1920x1080 screen with a 40-pixel panel at the bottom.
  MonitorInfo monitor;
  monitor.id = "HEADLESS-1";
  monitor.width = 1920;
  // The height left for windows is the screen's less the panel: 1080 - 40 = 1040.
  monitor.height = 1040;
  monitor.monitor_width = 1920;
  monitor.monitor_height = 1080;
  monitor.primary = true;
  return {monitor};
}

}  // namespace

HeadlessShell::HeadlessShell(EventSink sink, bool record_events)
    : sink_(std::move(sink)), record_events_(record_events), monitors_(default_monitors()) {}

void HeadlessShell::emit_json(std::string_view event, std::string payload_json,
                         std::optional<std::string_view> target) {
  EmittedEvent emitted{std::string(event),
                       target ? std::optional<std::string>(std::string(*target)) : std::nullopt,
                       std::move(payload_json)};
  // The sink runs outside the lock, so it may call the shell, and before the event is moved into
  // the record.
  if (sink_) sink_(emitted);
  if (record_events_) {
    std::lock_guard lock(mutex_);
    recorded_.push_back(std::move(emitted));
  }
}

// The answer holds only for the moment of the call. Code that must check and change in one step,
// like create_window, looks at windows_ under its own lock instead.
bool HeadlessShell::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

std::vector<std::string> HeadlessShell::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, state] : windows_) labels.push_back(label);
  return labels;
}

std::optional<WindowState> HeadlessShell::window_state(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return std::nullopt;
  return found->second;
}

// The change runs while the mutex is held, so it should touch only the state it is given and not
// call the shell.
bool HeadlessShell::update_window(std::string_view label,
                                  const std::function<void(WindowState&)>& change) {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return false;
  change(found->second);
  return true;
}

// A planned failure is spent by the first operation that asks for it: after fail_next("close",
// text) one request_close fails with that text as an Io error, and the next goes through. Callers
// ask before they check the label, so a planned failure wins over an unknown window.
Result<void> HeadlessShell::take_failure(std::string_view operation) {
  std::lock_guard lock(mutex_);
  auto found = pending_failures_.find(operation);
  if (found == pending_failures_.end()) return {};
  std::string text = std::move(found->second);
  pending_failures_.erase(found);
  return fail_text(ErrorKind::Io, std::move(text));
}

// Takes the mutex itself, which is why callers close their own locked scope before recording.
void HeadlessShell::record(ShellAction action) {
  std::lock_guard lock(mutex_);
  actions_.push_back(std::move(action));
}

// Without a hook the result is false, so a close request that nobody listens to goes through.
bool HeadlessShell::deliver_window_event(std::string_view label, const WindowEvent& event) {
  // Hooks run on the calling thread: the headless shell has no window thread.
  return hooks_.window_event && hooks_.window_event(label, event);
}

// Like hiding and minimizing below, this leaves no record and spends no planned failure; the
// result only says whether the label is known.
bool HeadlessShell::show_window(std::string_view label) {
  return update_window(label, [](WindowState& state) {
    state.visible = true;
    state.minimized = false;
  });
}

bool HeadlessShell::hide_window(std::string_view label) {
  return update_window(label, [](WindowState& state) { state.visible = false; });
}

bool HeadlessShell::minimize_window(std::string_view label) {
  return update_window(label, [](WindowState& state) { state.minimized = true; });
}

Result<void> HeadlessShell::create_window(const WindowSpec& spec) {
  {
    // Check and insertion share one lock, so two threads cannot both create the same label.
    std::lock_guard lock(mutex_);
    if (windows_.contains(spec.label)) return fail(window_label_taken(spec.label));
    windows_.emplace(spec.label, WindowState{.visible = spec.visible});
  }
  record("create " + spec.label);
  return {};
}

Result<void> HeadlessShell::present_window(std::string_view label) {
  TX_TRY(take_failure("present"));
  // An unknown label fails before the record, so the list holds only calls that took effect.
  if (!update_window(label, [](WindowState& state) {
        state.visible = true;
        state.minimized = false;
        state.focused = true;
      }))
    return fail(window_not_found(label));
  record("present " + std::string(label));
  return {};
}

// The map is changed under the lock, but the hook and the exit come after it. By the time the hook
// hears Destroyed, has_window already answers false. An unknown label causes neither an event nor
// an exit.
void HeadlessShell::remove_window(std::string_view label) {
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    if (found == windows_.end()) return;
    windows_.erase(found);
    backdrops_.erase(std::string(label));
    last = windows_.empty();
  }
  deliver_window_event(label, WindowEvent{.kind = WindowEventKind::Destroyed});
  // This is the shell's own exit, which the exit_requested hook can hold, not the C library's.
  if (last) exit(0);
}

Result<void> HeadlessShell::request_close(std::string_view label) {
  TX_TRY(take_failure("close"));
  if (!has_window(label)) return fail(window_not_found(label));
  record("close " + std::string(label));
  // Whether the hook held the close is not passed on: the request itself succeeded either way, and
  // the window may still be there.
  simulate_close_request(label);
  return {};
}

// Goes straight to the removal, so the hook hears Destroyed without a CloseRequested that it could
// hold.
Result<void> HeadlessShell::destroy_window(std::string_view label) {
  TX_TRY(take_failure("destroy"));
  if (!has_window(label)) return fail(window_not_found(label));
  record("destroy " + std::string(label));
  remove_window(label);
  return {};
}

Result<void> HeadlessShell::set_window_title(std::string_view label, std::string_view title) {
  TX_TRY(take_failure("title"));
  if (!has_window(label)) return fail(window_not_found(label));
  record("title " + std::string(label) + " " + std::string(title));
  return {};
}

namespace {

std::string describe_operation(const WindowOperation& operation) {
  using Kind = WindowOperation::Kind;
  // Indexed by the enum's numeric value, so the order of the names has to follow ResizeEdge.
  static constexpr std::string_view kEdges[] = {"East",  "North",     "NorthEast", "NorthWest",
                                                "South", "SouthEast", "SouthWest", "West"};
  // The unit is part of the text, so a reader of the record can tell logical from physical values.
  // A size is joined by an x and a position by a comma.
  const auto extent = [&operation](std::string_view what, char between) {
    return fmt::format("{} {} {}{}{}", what, operation.extent.logical ? "logical" : "physical",
                       operation.extent.first, between, operation.extent.second);
  };
  switch (operation.kind) {
    case Kind::Show: return "show";
    case Kind::Minimize: return "minimize";
    case Kind::Maximize: return "maximize";
    case Kind::Unmaximize: return "unmaximize";
    case Kind::Focus: return "focus";
    case Kind::StartMove: return "start-move";
    case Kind::StartResize:
      return fmt::format("start-resize {}", kEdges[static_cast<int>(operation.edge)]);
    case Kind::SetFullscreen: return fmt::format("fullscreen {}", operation.on);
    case Kind::SetAlwaysOnTop: return fmt::format("always-on-top {}", operation.on);
    case Kind::SetSize: return extent("size", 'x');
    case Kind::SetPosition: return extent("position", ',');
  }
  return "unknown";
}

}  // namespace

Result<void> HeadlessShell::operate_window(std::string_view label, const WindowOperation& operation) {
  TX_TRY(take_failure("window"));
  using Kind = WindowOperation::Kind;
  // Only these three kinds change the stored state, and no StateChanged event follows; the other
  // kinds are just recorded.
  const bool known = update_window(label, [&operation](WindowState& state) {
    if (operation.kind == Kind::Show) state.visible = true;
    if (operation.kind == Kind::Minimize) state.minimized = true;
    if (operation.kind == Kind::Focus) state.focused = true;
  });
  if (!known) return fail(window_not_found(label));
  // Resizing the window "main" from its east edge is recorded as "window main start-resize East".
  record(fmt::format("window {} {}", label, describe_operation(operation)));
  return {};
}

Result<void> HeadlessShell::set_window_backdrop(std::string_view label, std::optional<Rgba> tint) {
  TX_TRY(take_failure("backdrop"));
  {
    std::lock_guard lock(mutex_);
    if (!windows_.contains(label)) return fail(window_not_found(label));
    // A missing tint removes the entry instead of storing an empty one, so backdrop() then answers
    // nullopt.
    if (tint)
      backdrops_.insert_or_assign(std::string(label), *tint);
    else
      backdrops_.erase(std::string(label));
  }
  record("backdrop " + std::string(label) + (tint ? " on" : " off"));
  return {};
}

// The view's visibility is not kept in WindowState; the record is its only trace.
Result<void> HeadlessShell::set_webview_visible(std::string_view label, bool visible) {
  TX_TRY(take_failure("webview"));
  if (!has_window(label)) return fail(window_not_found(label));
  record("webview " + std::string(label) + (visible ? " visible" : " hidden"));
  return {};
}

Result<void> HeadlessShell::evaluate_script(std::string_view label, std::string script) {
  TX_TRY(take_failure("script"));
  if (!has_window(label)) return fail(window_not_found(label));
  record("script " + std::string(label) + " " + script);
  return {};
}

Result<void> HeadlessShell::reload(std::string_view label) {
  TX_TRY(take_failure("reload"));
  if (!has_window(label)) return fail(window_not_found(label));
  record("reload " + std::string(label));
  return {};
}

Result<std::vector<MonitorInfo>> HeadlessShell::monitors() const {
  std::lock_guard lock(mutex_);
  // The member is itself a Result, so a failure given to set_monitors comes back here as it is.
  return monitors_;
}

// Refused as Unsupported, like the other calls here that need a real desktop; nothing is recorded
// and no planned failure is spent.
Result<void> HeadlessShell::set_file_clipboard(std::string_view, const std::vector<std::string>&,
                                              ClipboardEffect) {
  return fail_text(ErrorKind::Unsupported, std::string(kNoDisplayText));
}

Result<void> HeadlessShell::show_open_with_chooser(std::string_view, const std::string&) {
  return fail_text(ErrorKind::Unsupported, std::string(kNoDisplayText));
}

Result<void> HeadlessShell::set_tray_icon(std::optional<TrayIconSpec> spec) {
  TX_TRY(take_failure("tray"));
  // Recorded before the lock below is taken, since record() locks for itself.
  record(spec ? "tray on" : "tray off");
  std::lock_guard lock(mutex_);
  tray_ = std::move(spec);
  return {};
}

Result<void> HeadlessShell::set_tray_icon_image(TrayImage image) {
  // Shares the name "tray" with set_tray_icon, so one planned failure hits whichever of the two is
  // called first.
  TX_TRY(take_failure("tray"));
  {
    std::lock_guard lock(mutex_);
    // A picture needs an icon to belong to; without one the call fails and leaves no record.
    if (!tray_) return fail_text(ErrorKind::NotFound, "no tray icon");
    tray_->image = image;
  }
  record("tray image " + image.name);
  return {};
}

Result<ShareMountOutcome> HeadlessShell::mount_network_share(std::string_view,
                                                            const std::string&) {
  return fail_text(ErrorKind::Unsupported, std::string(kNoDisplayText));
}

Result<std::optional<std::string>> HeadlessShell::show_popup_menu(
    std::string_view, int, int, const std::vector<PopupMenuEntry>&) {
  return fail_text(ErrorKind::Unsupported, std::string(kNoDisplayText));
}

Result<std::uint32_t> HeadlessShell::drag_files_out(std::string_view,
                                                    const std::vector<std::string>&,
                                                    std::uint32_t) {
  return fail_text(ErrorKind::Unsupported, std::string(kNoDisplayText));
}

Result<ModifierKeys> HeadlessShell::modifier_keys() const {
  return fail_text(ErrorKind::Unsupported, std::string(kNoDisplayText));
}

// The hooks are stored and read without the mutex, so they have to be in place before other
// threads use the shell.
void HeadlessShell::set_hooks(ShellHooks hooks) { hooks_ = std::move(hooks); }

Result<void> HeadlessShell::run_on_main_thread(std::function<void()> task) {
  return loop_.post(std::move(task));
}

int HeadlessShell::run() {
  if (hooks_.ready) {
    // Posted, not called, so that ready runs as a task of the loop. If it fails, terminate ends
    // that loop with code 101.
    loop_.post([this] {
      if (Result<void> ready = hooks_.ready(); !ready) {
        std::fprintf(stderr, "Tarvex could not start: %s\n", ready.error().text().c_str());
        terminate(101);
      }
    });
  }
  return loop_.run();
}

// Has three outcomes: an error when the loop is already ending, success without an exit when the
// hook returns true to hold it, and otherwise a quit with the code.
Result<void> HeadlessShell::exit(int code) {
  if (loop_.exit_requested()) return fail(main_loop_ended());
  if (hooks_.exit_requested && hooks_.exit_requested(code)) return {};
  loop_.quit(code);
  return {};
}

// Unlike exit, this does not ask the hook, so nothing can hold it.
void HeadlessShell::terminate(int code) { loop_.quit(code); }

// Places a window in the map directly, with no record and no planned failure. A label already
// there gets the new state, where create_window would refuse it.
void HeadlessShell::open_window(std::string label, WindowState state) {
  std::lock_guard lock(mutex_);
  windows_.insert_or_assign(std::move(label), state);
}

// Takes the window out quietly: no Destroyed event, and no exit even when it was the last one.
void HeadlessShell::close_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto found = windows_.find(label); found != windows_.end()) windows_.erase(found);
}

std::vector<EmittedEvent> HeadlessShell::recorded_events() const {
  std::lock_guard lock(mutex_);
  // A copy made under the lock, which the caller can walk while other threads go on emitting.
  return recorded_;
}

std::vector<ShellAction> HeadlessShell::recorded_actions() const {
  std::lock_guard lock(mutex_);
  return actions_;
}

void HeadlessShell::set_monitors(Result<std::vector<MonitorInfo>> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

void HeadlessShell::fail_next(std::string operation, std::string text) {
  std::lock_guard lock(mutex_);
  // One failure is kept per operation, so a second plan for the same name replaces the first. The
  // name has to be one that an operation asks for, such as "present" or "window"; another one
  // stays pending.
  pending_failures_.insert_or_assign(std::move(operation), std::move(text));
}

// True means that the window was removed. False covers both an unknown label and a close that the
// hook held.
bool HeadlessShell::simulate_close_request(std::string_view label) {
  if (!has_window(label)) return false;
  if (deliver_window_event(label, WindowEvent{.kind = WindowEventKind::CloseRequested}))
    return false;
  remove_window(label);
  return true;
}

void HeadlessShell::simulate_state(std::string_view label, WindowState state) {
  // The state is replaced before the event goes out, so a hook that asks window_state sees the new
  // one.
  if (!update_window(label, [&](WindowState& current) { current = state; })) return;
  deliver_window_event(label, WindowEvent{.kind = WindowEventKind::StateChanged, .state = state});
}

// The window stays in the map, and the reason reaches the hook unchanged.
void HeadlessShell::simulate_web_process_terminated(std::string_view label, int reason) {
  if (!has_window(label)) return;
  deliver_window_event(label, WindowEvent{.kind = WindowEventKind::WebProcessTerminated,
                                          .termination_reason = reason});
}

std::optional<TrayIconSpec> HeadlessShell::tray_icon() const {
  std::lock_guard lock(mutex_);
  // Includes a picture changed later through set_tray_icon_image, which writes into this same
  // spec.
  return tray_;
}

std::optional<Rgba> HeadlessShell::backdrop(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto found = backdrops_.find(label);
  // An unknown window and a window without a tint give the same answer.
  if (found == backdrops_.end()) return std::nullopt;
  return found->second;
}

}  // namespace tx::shell
