#include "desktop/tray_state.h"

#include "core/app.h"
#include "core/health_log.h"

namespace tx::desktop {
namespace {

constexpr std::string_view kMainWindowUnavailable = "Main window unavailable";

TrayState* find_tray_state(core::App& app) { return app.states().find<TrayState>(); }

void record_tray_action_failure(core::App& app, const shell::Failure& failure) {
  if (failure) core::append_health_event(app, "tray_action_failed", {{"error", *failure}});
}

shell::TrayIconSpec build_tray_icon(core::App& app, const TrayState& tray) {
  const TrayLabels labels = tray.labels();
  shell::TrayIconSpec spec;
  spec.id = kTrayIconId;
  spec.tooltip = kTrayTooltip;
  spec.menu = {{std::string(kTrayOpenEntryId), labels.open},
               {std::string(kTrayExitEntryId), labels.exit}};
  core::App* owner = &app;
  spec.on_menu = [owner](std::string_view entry_id) { handle_tray_menu_entry(*owner, entry_id); };
  spec.on_activate = [owner] { handle_tray_activation(*owner); };
  return spec;
}

shell::Failure remove_tray_icon(shell::Shell& shell, TrayState& tray) {
  if (!tray.icon_shown()) return std::nullopt;
  if (auto failure = shell.set_tray_icon(std::nullopt)) return failure;
  tray.set_icon_shown(false);
  return std::nullopt;
}

// The main window is never hidden unless its icon is shown, so the user
// always has a way back.
shell::Failure ensure_tray_icon(core::App& app, TrayState& tray) {
  if (tray.icon_shown()) return std::nullopt;
  if (auto failure = app.shell().set_tray_icon(build_tray_icon(app, tray))) return failure;
  tray.set_icon_shown(true);
  return std::nullopt;
}

shell::Failure sync_tray_with_main_window(core::App& app, TrayState& tray) {
  shell::Shell& shell = app.shell();
  const auto state = shell.window_state(kMainWindowLabel);
  if (!state) return std::nullopt;
  const bool enabled = tray.enabled();
  if (enabled && state->minimized) {
    if (auto failure = ensure_tray_icon(app, tray)) return failure;
    if (!shell.hide_window(kMainWindowLabel)) return std::string(kMainWindowUnavailable);
    return std::nullopt;
  }
  if (!tray.icon_shown()) return std::nullopt;
  // Only a window that is back on screen gives up its icon: a hidden one
  // that merely stopped reporting itself minimised still needs the way back.
  if (enabled && state->visible) return remove_tray_icon(shell, tray);
  if (!enabled) return restore_main_window(app);
  return std::nullopt;
}

}  // namespace

TrayLabels TrayState::labels() const {
  std::lock_guard lock(mutex_);
  return labels_;
}

void TrayState::set_labels(TrayLabels labels) {
  std::lock_guard lock(mutex_);
  labels_ = std::move(labels);
}

shell::Failure install_minimize_observer(core::App& app) {
  TrayState* tray = find_tray_state(app);
  if (tray == nullptr || !app.shell().has_window(kMainWindowLabel))
    return std::string("Could not observe main-window minimization");
  tray->mark_observer_installed();
  return std::nullopt;
}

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
      remove_tray_icon(app.shell(), *tray);
      return true;
    case shell::WindowEventKind::CloseRequested:
    case shell::WindowEventKind::WebProcessTerminated:
      break;
  }
  return false;
}

shell::Failure apply_tray_configuration(core::App& app, bool enabled, TrayLabels labels) {
  TrayState* tray = find_tray_state(app);
  if (tray == nullptr) return std::string("Tray labels unavailable");
  if (enabled && !tray->observer_installed())
    return std::string("Native tray lifecycle is unavailable");
  tray->set_labels(std::move(labels));
  tray->set_enabled(enabled);
  if (tray->icon_shown()) {
    // Replacing the icon is how its menu takes the new labels.
    if (auto failure = app.shell().set_tray_icon(build_tray_icon(app, *tray))) return failure;
  }
  if (auto failure = sync_tray_with_main_window(app, *tray)) return failure;
  core::append_health_event(app, "tray_configured", {{"enabled", enabled}});
  return std::nullopt;
}

shell::Failure restore_main_window(core::App& app) {
  shell::Shell& shell = app.shell();
  if (!shell.has_window(kMainWindowLabel)) return std::string(kMainWindowUnavailable);
  if (auto failure = shell.present_window(kMainWindowLabel)) return failure;
  if (TrayState* tray = find_tray_state(app)) return remove_tray_icon(shell, *tray);
  return std::nullopt;
}

void handle_tray_menu_entry(core::App& app, std::string_view entry_id) {
  if (entry_id == kTrayOpenEntryId) {
    record_tray_action_failure(app, restore_main_window(app));
  } else if (entry_id == kTrayExitEntryId) {
    shell::Failure failure = restore_main_window(app);
    if (!failure) {
      failure = app.shell().has_window(kMainWindowLabel)
                    ? app.shell().request_close(kMainWindowLabel)
                    : shell::Failure(std::string(kMainWindowUnavailable));
    }
    record_tray_action_failure(app, failure);
  }
}

void handle_tray_activation(core::App& app) {
  record_tray_action_failure(app, restore_main_window(app));
}

}  // namespace tx::desktop
