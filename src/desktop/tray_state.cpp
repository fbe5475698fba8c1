/*
 * Hides the main window behind a tray icon when it is minimised, and brings it back from the
 * icon's menu, a click or a change of settings. Window events and apply_tray_configuration both
 * end in sync_tray_with_main_window, which compares the switch in TrayState with the window's
 * state; the icon's callbacks go to restore_main_window instead. install_minimize_observer has to
 * run first, since until then events are ignored and the feature cannot be turned on. The
 * icon_shown flag changes only after the shell has accepted the new icon or its removal.
 */
#include "desktop/tray_state.h"

#include "core/app.h"
#include "core/health_log.h"

namespace tx::desktop {
namespace {

constexpr std::string_view kMainWindowUnavailable = "Main window unavailable";

std::unexpected<Error> main_window_unavailable() {
  return fail_text(ErrorKind::NotFound, std::string(kMainWindowUnavailable));
}

TrayState* find_tray_state(core::App& app) { return app.states().find<TrayState>(); }

// Events and icon callbacks have no caller to hand an error to, so their failures end here in the
// health log.
void record_tray_action_failure(core::App& app, const Result<void>& action) {
  if (!action)
    core::append_health_event(app, "tray_action_failed", {{"error", action.error().text()}});
}

shell::TrayIconSpec build_tray_icon(core::App& app, const TrayState& tray) {
  const TrayLabels labels = tray.labels();
  shell::TrayIconSpec spec;
  spec.id = kTrayIconId;
  spec.tooltip = kTrayTooltip;
  spec.image = tray_glyph(tray.theme());
  spec.menu = {{std::string(kTrayOpenEntryId), labels.open},
               {std::string(kTrayExitEntryId), labels.exit}};
  // The callbacks keep a bare pointer, so the App must outlive the icon.
  core::App* owner = &app;
  spec.on_menu = [owner](std::string_view entry_id) { handle_tray_menu_entry(*owner, entry_id); };
  spec.on_activate = [owner] { handle_tray_activation(*owner); };
  return spec;
}

Result<void> remove_tray_icon(shell::Shell& shell, TrayState& tray) {
  if (!tray.icon_shown()) return {};
  // A failure returns before the flag is cleared, so the next call tries the removal again.
  TX_TRY(shell.set_tray_icon(std::nullopt));
  tray.set_icon_shown(false);
  return {};
}

// The main window is never hidden unless its icon is shown, so the user
// always has a way back.
Result<void> ensure_tray_icon(core::App& app, TrayState& tray) {
  if (tray.icon_shown()) return {};
  TX_TRY(app.shell().set_tray_icon(build_tray_icon(app, tray)));
  tray.set_icon_shown(true);
  return {};
}

// With the switch on, a minimised window is hidden, a visible one loses its icon, and one that is
// neither stays as it is. With the switch off, only a shown icon calls for work.
Result<void> sync_tray_with_main_window(core::App& app, TrayState& tray) {
  shell::Shell& shell = app.shell();
  const auto state = shell.window_state(kMainWindowLabel);
  if (!state) return {};
  const bool enabled = tray.enabled();
  if (enabled && state->minimized) {
    TX_TRY(ensure_tray_icon(app, tray));
    if (!shell.hide_window(kMainWindowLabel)) return main_window_unavailable();
    return {};
  }
  if (!tray.icon_shown()) return {};
  // Only a window that is back on screen gives up its icon: a hidden one
  // that merely stopped reporting itself minimised still needs the way back.
  if (enabled && state->visible) return remove_tray_icon(shell, tray);
  // The window may still be hidden behind the icon, so turning the feature off brings it back;
  // that removes the icon too.
  if (!enabled) return restore_main_window(app);
  return {};
}

// Closes the main window as its own close button would, once it is back.
Result<void> restore_and_close_main_window(core::App& app) {
  TX_TRY(restore_main_window(app));
  if (!app.shell().has_window(kMainWindowLabel)) return main_window_unavailable();
  return app.shell().request_close(kMainWindowLabel);
}

}  // namespace

TrayState::~TrayState() = default;

TrayLabels TrayState::labels() const {
  std::lock_guard lock(mutex_);
  return labels_;
}

void TrayState::set_labels(TrayLabels labels) {
  std::lock_guard lock(mutex_);
  labels_ = std::move(labels);
}

Result<void> install_minimize_observer(core::App& app) {
  TrayState* tray = find_tray_state(app);
  if (tray == nullptr || !app.shell().has_window(kMainWindowLabel))
    return fail_text(ErrorKind::NotFound, "Could not observe main-window minimization");
  tray->mark_observer_installed();
  // Without a portal the icon keeps the dark panel's glyph.
  core::App* owner = &app;
  // A failed connection is dropped here, not returned, so the observer counts as installed even
  // without a monitor.
  if (auto monitor = ColorSchemeMonitor::connect(
          [owner](TrayTheme theme) { handle_tray_theme_change(*owner, theme); })) {
    tray->theme_monitor = std::move(*monitor);
  }
  return {};
}

// With no icon shown the new theme needs no storing: build_tray_icon asks the monitor, through
// TrayState, when it next makes one.
void handle_tray_theme_change(core::App& app, TrayTheme theme) {
  TrayState* tray = find_tray_state(app);
  if (tray == nullptr || !tray->icon_shown()) return;
  record_tray_action_failure(app, app.shell().set_tray_icon_image(tray_glyph(theme)));
}

// Returns true for state changes and destruction alone; close requests and a lost web process give
// false, as does any event before the observer is installed.
bool handle_tray_window_event(core::App& app, std::string_view label,
                              const shell::WindowEvent& event) {
  if (label != kMainWindowLabel) return false;
  TrayState* tray = find_tray_state(app);
  if (tray == nullptr || !tray->observer_installed()) return false;
  switch (event.kind) {
    case shell::WindowEventKind::StateChanged:
      record_tray_action_failure(app, sync_tray_with_main_window(app, *tray));
      return true;
    case shell::WindowEventKind::Destroyed:
      // The icon stands for a window that no longer exists.
      (void)remove_tray_icon(app.shell(), *tray);
      return true;
    case shell::WindowEventKind::CloseRequested:
    case shell::WindowEventKind::WebProcessTerminated:
      break;
  }
  return false;
}

Result<void> apply_tray_configuration(core::App& app, bool enabled, TrayLabels labels) {
  TrayState* tray = find_tray_state(app);
  if (tray == nullptr) return fail_text(ErrorKind::NotFound, "Tray labels unavailable");
  // Both checks come before anything is stored, so a refused call leaves the labels and the switch
  // as they were. Turning the feature off needs no observer.
  if (enabled && !tray->observer_installed())
    return fail_text(ErrorKind::Unsupported, "Native tray lifecycle is unavailable");
  tray->set_labels(std::move(labels));
  tray->set_enabled(enabled);
  if (tray->icon_shown()) {
    // Replacing the icon is how its menu takes the new labels.
    TX_TRY(app.shell().set_tray_icon(build_tray_icon(app, *tray)));
  }
  TX_TRY(sync_tray_with_main_window(app, *tray));
  core::append_health_event(app, "tray_configured", {{"enabled", enabled}});
  return {};
}

Result<void> restore_main_window(core::App& app) {
  shell::Shell& shell = app.shell();
  if (!shell.has_window(kMainWindowLabel)) return main_window_unavailable();
  TX_TRY(shell.present_window(kMainWindowLabel));
  if (TrayState* tray = find_tray_state(app)) return remove_tray_icon(shell, *tray);
  return {};
}

void handle_tray_menu_entry(core::App& app, std::string_view entry_id) {
  if (entry_id == kTrayOpenEntryId) {
    record_tray_action_failure(app, restore_main_window(app));
  } else if (entry_id == kTrayExitEntryId) {
    record_tray_action_failure(app, restore_and_close_main_window(app));
  }
}

void handle_tray_activation(core::App& app) {
  record_tray_action_failure(app, restore_main_window(app));
}

}  // namespace tx::desktop
