// Minimise-to-tray: while the feature is on, minimising the main window hides
// it behind a notification-area icon whose menu brings it back or closes it.
// The icon exists only while the main window is hidden this way.
//
// The routines here belong to the main thread (the shell's icon, menu and
// window events arrive there); TrayState itself may be read from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "desktop/tray_theme.h"
#include "shell/shell_types.h"

namespace tx::core {
class App;
}

namespace tx::desktop {

inline constexpr std::string_view kTrayIconId = "tx-minimized";
inline constexpr std::string_view kTrayOpenEntryId = "tx-tray-open";
inline constexpr std::string_view kTrayExitEntryId = "tx-tray-exit";
inline constexpr std::string_view kTrayTooltip = "Tarvex";
inline constexpr std::string_view kMainWindowLabel = "main";

struct TrayLabels {
  std::string open = "Open Tarvex";
  std::string exit = "Exit";
};

// Managed state, one per process. The lock guards only the labels and is
// never held across a call into the shell.
class TrayState {
 public:
  TrayState() = default;
  explicit TrayState(TrayLabels labels) : labels_(std::move(labels)) {}
  ~TrayState();

  TrayLabels labels() const;
  void set_labels(TrayLabels labels);

  bool enabled() const { return enabled_.load(); }
  void set_enabled(bool enabled) { enabled_.store(enabled); }

  // Set once the main window's minimise observer is in place; the feature
  // cannot be turned on before.
  bool observer_installed() const { return observer_installed_.load(); }
  void mark_observer_installed() { observer_installed_.store(true); }

  // Whether the icon "tx-minimized" is shown now.
  bool icon_shown() const { return icon_shown_.load(); }
  void set_icon_shown(bool shown) { icon_shown_.store(shown); }

  // The panel's theme as the desktop reports it (dark without a report).
  // Main thread only, as is the monitor.
  TrayTheme theme() const { return theme_monitor ? theme_monitor->theme() : TrayTheme::Dark; }
  std::unique_ptr<ColorSchemeMonitor> theme_monitor;

 private:
  mutable std::mutex mutex_;
  TrayLabels labels_;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> observer_installed_{false};
  std::atomic<bool> icon_shown_{false};
};

// Starts observing the main window's minimisation (the shell's window events
// reach handle_tray_window_event) and the desktop's theme, and marks
// TrayState. Fails with "Could not
// observe main-window minimization" (NotFound) when there is no main window
// or no TrayState to mark.
Result<void> install_minimize_observer(core::App& app);

// The window-event hook's share: on the main window's state changes, hides
// it behind the icon or removes the icon again; on its destruction, removes
// the icon. Never holds an event: the result says only whether the tray
// looked at it (an event of the main window while TrayState exists).
bool handle_tray_window_event(core::App& app, std::string_view label,
                              const shell::WindowEvent& event);

// A theme change: the shown icon takes the theme's glyph; nothing when no
// icon shows. Failures go to the health log as "tray_action_failed".
void handle_tray_theme_change(core::App& app, TrayTheme theme);

// Main thread. Stores the labels and the switch, refreshes a shown icon's
// menu and brings the main window in line with the switch at once.
Result<void> apply_tray_configuration(core::App& app, bool enabled, TrayLabels labels);

// Shows, un-minimises and focuses the main window, then removes the icon.
// "Main window unavailable" (NotFound) when there is none; the icon stays
// after a failure so the user can try again.
Result<void> restore_main_window(core::App& app);

// What the icon's menu and click do: "tx-tray-open" and activation restore;
// "tx-tray-exit" restores and then closes the main window as its own close
// button would, so the close protocol may hold it. Failures go to the
// health log as "tray_action_failed".
void handle_tray_menu_entry(core::App& app, std::string_view entry_id);
void handle_tray_activation(core::App& app);

}  // namespace tx::desktop
