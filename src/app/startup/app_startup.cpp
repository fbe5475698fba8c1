/*
 * Runs the start-up sequence once the event loop is ready. install_application_hooks wraps the
 * ready hook so that the configured windows are created before setup_app runs, and routes window,
 * media-key and exit events to the given handlers. setup_app takes its steps as callables and runs
 * them in a fixed order: a missing main window or a failing instance check ends it, while an
 * integration that cannot be installed is reported and the sequence goes on.
 */
#include "app/startup/app_startup.h"

#include <cstdio>

#include "config/settings_store.h"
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

// The empty case is tested first, so only a value that exists is dereferenced. Only a stored
// boolean false gives false; a stored text "false" still reads as true.
bool read_setting_flag(App& app, std::string_view key) {
  const auto flag = config::read_stored_setting(app, key);
  return !flag || !flag->is_boolean() || flag->get<bool>();
}

Result<void> setup_app(App& app, const SetupSteps& steps) {
  shell::Shell& shell = app.shell();

  steps.register_tray_state(app);

  if (!shell.has_window(kMainWindow))
    return fail_text(ErrorKind::NotFound, "the window \"main\" does not exist");

  if (Result<void> observing = steps.install_minimize_observer(app); !observing)
    append_health_event(app, "tray_install_failed", error_details(observing.error().text()));

  const std::filesystem::path config_dir = TX_TRY(app.config_dir());

  const bool allow_multiple = read_setting_flag(app, "allowMultipleInstances");
  // A handover is not an error: the loop is told to end with code 0 and success is returned before
  // recovery, hooks or polling start. A failed check leaves through TX_TRY instead.
  if (TX_TRY(steps.ensure_single_instance(app, config_dir, allow_multiple))) {
    shell.terminate(0);
    return {};
  }

  steps.load_archive_recovery(app);

  // There is no native window handle to obtain here: the main window's
  // existence (checked above) is what the step needs.
  if (Result<void> posted = shell.run_on_main_thread(
          [&app, install = steps.install_webview_lifecycle_hooks] { install(app); });
      !posted)
    append_health_event(app, "webview_lifecycle_install_failed",
                        error_details(posted.error().text()));

  if (Result<void> installed = steps.install_shutdown_integration(app); !installed)
    print_unavailable("Windows shutdown integration", installed.error().text());

  if (Result<void> installed = steps.install_device_change_observer(app); !installed)
    print_unavailable("Windows device notifications", installed.error().text());

  if (read_setting_flag(app, "enableTransparency"))
    (void)shell.set_window_backdrop(kMainWindow, kBackdropTint);

  (void)shell.set_window_title(kMainWindow, kProductName);

  steps.start_drive_polling(app);
  steps.start_health_watchdog(app);
  return {};
}

void install_application_hooks(App& app, shell::ShellHooks& hooks, SetupSteps steps,
                               AppEventHandlers handlers) {
  // The previous hook is moved into the closure before the assignment replaces it, and an empty
  // one is skipped. If it fails, setup_app does not run.
  hooks.ready = [&app, create_windows = std::move(hooks.ready),
                 steps = std::move(steps)]() -> Result<void> {
    if (create_windows) TX_TRY(create_windows());
    return setup_app(app, steps);
  };
  hooks.window_event = [&app, window_handlers = std::move(handlers.window_event)](
                           std::string_view label, const shell::WindowEvent& event) {
    bool held = false;
    // The handler stands left of || so that it is called even when an earlier one held the event:
    // answers true, false, false still make three calls and give true.
    for (const auto& handler : window_handlers) held = handler(app, label, event) || held;
    return held;
  };
  // Without a handler the hook already in place stays as it is.
  if (handlers.media_key) {
    hooks.media_key = [&app, media_key = std::move(handlers.media_key)](std::string_view label,
                                                                        std::string_view key) {
      return media_key(app, label, key);
    };
  }
  if (handlers.run_event) {
    hooks.exit_requested = [&app, run_event = std::move(handlers.run_event)](int code) {
      return run_event(app, code);
    };
  }
}

}  // namespace tx::app::startup
