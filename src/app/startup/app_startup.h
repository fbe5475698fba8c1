// The setup hook: what the application installs on the main window once the
// event loop runs, in its fixed order, and the two start-up switches read
// from the stored settings.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace tx::core {
class App;
}

namespace tx::app::startup {

inline constexpr std::string_view kProductName = "Tarvex";
inline constexpr shell::Rgba kBackdropTint{24, 26, 30, 145};

// The integrations the setup hook installs, one member per step, so the
// order and the failure handling are tested with fakes and production wires
// the real ones (default_setup_steps).
struct SetupSteps {
  std::function<void(core::App&)> register_tray_state;
  std::function<Result<void>(core::App&)> install_minimize_observer;
  // true when another instance took over (this one must end with code 0);
  // false when this instance keeps the guard (registered by the step).
  std::function<Result<bool>(core::App&, const std::filesystem::path& config_dir,
                             bool allow_multiple)>
      ensure_single_instance;
  std::function<void(core::App&)> load_archive_recovery;
  // Runs on the main thread, after the setup hook has returned.
  std::function<void(core::App&)> install_webview_lifecycle_hooks;
  std::function<Result<void>(core::App&)> install_shutdown_integration;
  std::function<Result<void>(core::App&)> install_device_change_observer;
  std::function<void(core::App&)> start_drive_polling;
  std::function<void(core::App&)> start_health_watchdog;
};

// Where the shell's window and run events go.
struct AppEventHandlers {
  // Each returns true to hold the event; all of them see every event.
  std::vector<std::function<bool(core::App&, std::string_view label, const shell::WindowEvent&)>>
      window_event;
  std::function<bool(core::App&, int exit_code)> run_event;
  // A media key in a window; true when handled.
  std::function<bool(core::App&, std::string_view label, std::string_view key_name)> media_key;
};

SetupSteps default_setup_steps();
AppEventHandlers default_event_handlers();

// The setup hook. A failure stops the program (exit code 101); a second
// instance that hands over ends the loop with code 0 and runs no later step.
Result<void> setup_app(core::App& app, const SetupSteps& steps);

// A boolean inside the "state" object of the stored settings; every other case
// (no file, bad JSON, missing or non-boolean member) counts as true.
bool read_setting_flag(core::App& app, std::string_view key);

// Chains the setup hook after whatever hooks.ready already does (creating
// the configured windows) and routes window and run events to the handlers.
void install_application_hooks(core::App& app, shell::ShellHooks& hooks, SetupSteps steps,
                               AppEventHandlers handlers);

}  // namespace tx::app::startup
