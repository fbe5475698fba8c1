/*
 * Turns events of the main window into web view visibility changes and health records.
 * Installation stores the window's current minimised state; later state events are compared with
 * it under a mutex, and only a real change reaches the shell. Destruction of the window switches
 * the observers off again.
 */
#include "app/lifecycle/webview_lifecycle.h"

#include "core/app.h"
#include "core/health_log.h"
#include "app/lifecycle/app_health_state.h"

namespace tx::app::lifecycle {
namespace {

using shell::kMainWindow;

void observe_visibility(core::App& app, WebviewLifecycleHooks& hooks, bool minimized) {
  const std::optional<bool> visible = hooks.take_visibility_change(minimized);
  if (!visible) return;
  const Result<void> applied = app.shell().set_webview_visible(kMainWindow, *visible);
  // The heartbeat clock restarts even when the shell refused the change, so time spent minimised
  // is not counted as silence from the page.
  if (*visible) {
    if (auto* health = app.states().find<AppHealthState>()) touch_renderer_heartbeat(*health);
  }
  core::append_health_event(
      app, "webview_host_visibility",
      {{"error", applied ? json::Value(nullptr) : json::Value(applied.error().text())},
       {"visible", *visible}});
}

}  // namespace

void WebviewLifecycleHooks::install(bool minimized) {
  std::lock_guard lock(mutex_);
  installed_ = true;
  minimized_ = minimized;
}

void WebviewLifecycleHooks::uninstall() {
  std::lock_guard lock(mutex_);
  installed_ = false;
}

bool WebviewLifecycleHooks::installed() const {
  std::lock_guard lock(mutex_);
  return installed_;
}

std::optional<bool> WebviewLifecycleHooks::take_visibility_change(bool minimized) {
  std::lock_guard lock(mutex_);
  // Comparing and storing under one lock reports each change once. From a stored false, an event
  // with true returns false (hide), a second true returns nothing, and a false then returns true
  // (show).
  if (!installed_ || minimized == minimized_) return std::nullopt;
  minimized_ = minimized;
  return !minimized;
}

void install_webview_lifecycle_hooks(core::App& app) {
  const std::optional<shell::WindowState> main = app.shell().window_state(kMainWindow);
  // Without a window the state is not created here.
  if (!main) {
    core::append_health_event(app, "webview_lifecycle_install_failed", json::Value::object());
    return;
  }
  app.states().try_manage<WebviewLifecycleHooks>();
  app.states().find<WebviewLifecycleHooks>()->install(main->minimized);
}

void observe_main_window_event(core::App& app, const shell::WindowEvent& event) {
  auto* hooks = app.states().find<WebviewLifecycleHooks>();
  if (hooks == nullptr || !hooks->installed()) return;
  switch (event.kind) {
    case shell::WindowEventKind::WebProcessTerminated:
      core::append_health_event(app, "webview_process_failed",
                                {{"kind", event.termination_reason}});
      break;
    case shell::WindowEventKind::StateChanged:
      observe_visibility(app, *hooks, event.state.minimized);
      break;
    case shell::WindowEventKind::Destroyed:
      hooks->uninstall();
      break;
    // A close request can still be held, so the hooks stay until the window is destroyed.
    case shell::WindowEventKind::CloseRequested:
      break;
  }
}

}  // namespace tx::app::lifecycle
