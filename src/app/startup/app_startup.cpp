#include "app/startup/app_startup.h"

#include <cstdio>

#include "config/settings_commands.h"
#include "core/app.h"
#include "core/health_log.h"
#include "json/json.h"

namespace tx::app::startup {
using core::App;
using core::append_health_event;

namespace {

constexpr std::string_view kMainWindow = "main";

json::Value error_details(std::string_view text) {
  json::Value details = json::Value::object();
  details["error"] = std::string(text);
  return details;
}

void print_unavailable(std::string_view what, std::string_view text) {
  const std::string line = fmt::format("[TX] {} unavailable: {}\n", what, text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

bool read_setting_flag(App& app, std::string_view key) {
  const auto flag = config::read_stored_setting(app, key);
  return !flag || !flag->is_boolean() || flag->get<bool>();
}

shell::Failure setup_app(App& app, const SetupSteps& steps) {
  shell::Shell& shell = app.shell();

  steps.register_tray_state(app);

  if (!shell.has_window(kMainWindow)) return std::string("the window \"main\" does not exist");

  if (shell::Failure failure = steps.install_minimize_observer(app))
    append_health_event(app, "tray_install_failed", error_details(*failure));

  const auto config_dir = app.config_dir();
  if (!config_dir) return config_dir.error();

  const bool allow_multiple = read_setting_flag(app, "allowMultipleInstances");
  const auto handed_over = steps.ensure_single_instance(app, *config_dir, allow_multiple);
  if (!handed_over) return handed_over.error();
  if (*handed_over) {
    shell.terminate(0);
    return std::nullopt;
  }

  steps.load_archive_recovery(app);

  // There is no native window handle to obtain here: the main window's
  // existence (checked above) is what the step needs.
  if (shell::Failure failure = shell.run_on_main_thread(
          [&app, install = steps.install_webview_lifecycle_hooks] { install(app); }))
    append_health_event(app, "webview_lifecycle_install_failed", error_details(*failure));

  if (shell::Failure failure = steps.install_shutdown_integration(app))
    print_unavailable("Windows shutdown integration", *failure);

  if (shell::Failure failure = steps.install_device_change_observer(app))
    print_unavailable("Windows device notifications", *failure);

  if (read_setting_flag(app, "enableTransparency"))
    (void)shell.set_window_backdrop(kMainWindow, kBackdropTint);

  (void)shell.set_window_title(kMainWindow, kProductName);

  steps.start_drive_polling(app);
  steps.start_health_watchdog(app);
  return std::nullopt;
}

void install_application_hooks(App& app, shell::ShellHooks& hooks, SetupSteps steps,
                               AppEventHandlers handlers) {
  hooks.ready = [&app, create_windows = std::move(hooks.ready),
                 steps = std::move(steps)]() -> shell::Failure {
    if (create_windows) {
      if (shell::Failure failure = create_windows()) return failure;
    }
    return setup_app(app, steps);
  };
  hooks.window_event = [&app, window_handlers = std::move(handlers.window_event)](
                           std::string_view label, const shell::WindowEvent& event) {
    bool held = false;
    for (const auto& handler : window_handlers) held = handler(app, label, event) || held;
    return held;
  };
  if (handlers.run_event) {
    hooks.exit_requested = [&app, run_event = std::move(handlers.run_event)](int code) {
      return run_event(app, code);
    };
  }
}

}  // namespace tx::app::startup
