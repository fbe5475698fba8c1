// The real integrations behind each setup step and event handler.
#include "core/app.h"
#include "core/runtime.h"
#include "archive/archive_recovery.h"
#include "archive/preview_cache_bounds.h"
#include "app/lifecycle/close_protocol.h"
#include "app/lifecycle/health_watchdog.h"
#include "app/lifecycle/session_end_reason.h"
#include "app/lifecycle/webview_lifecycle.h"
#include "app/startup/app_startup.h"
#include "app/window_services/drive_change.h"
#include "desktop/media_controls.h"
#include "desktop/single_instance.h"
#include "desktop/tray_state.h"

namespace tx::app::startup {
using core::App;


SetupSteps default_setup_steps() {
  SetupSteps steps;
  steps.register_tray_state = [](App& app) {
    app.states().try_manage<desktop::TrayState>(desktop::TrayLabels{});
  };
  steps.install_minimize_observer = &desktop::install_minimize_observer;
  // Translates the outcome into the step's yes or no. When this instance goes on, its guard is
  // moved into the managed states, because the local outcome that holds it ends with this call.
  steps.ensure_single_instance = [](App& app, const std::filesystem::path& config_dir,
                                    bool allow_multiple) -> Result<bool> {
    auto outcome = TX_TRY(desktop::ensure_single_instance(app, config_dir, allow_multiple));
    if (outcome.another_instance_activated()) return true;
    app.states().try_manage<desktop::SingleInstanceGuard>(std::move(*outcome.guard));
    return false;
  };
  steps.load_archive_recovery = [](App& app) {
    // A missing recovery state skips only the load; the cache sweep below is posted either way.
    if (auto* state = app.states().find<archive::ArchiveRecoveryState>())
      archive::load_archive_recovery_state(app, *state);
    // What earlier runs left in the preview cache goes, off the main thread.
    app.runtime().post_blocking([] { archive::sweep_preview_cache(); });
  };
  steps.install_webview_lifecycle_hooks = &lifecycle::install_webview_lifecycle_hooks;
  steps.install_shutdown_integration = &lifecycle::install_shutdown_integration;
  // A lambda rather than a function pointer, because the observer takes a second, defaulted
  // argument that a pointer would not fill in. The defaults watch this process's own mount table.
  steps.install_device_change_observer = [](App& app) {
    return window_services::install_device_change_observer(app);
  };
  steps.start_drive_polling = [](App& app) {
    // Only the device source is set; mount table and interval keep their defaults. Without it the
    // poll would compare drives alone and miss phones and cameras.
    window_services::start_drive_polling(app, {.device_roots = window_services::system_device_roots()});
  };
  // Without a watchdog thread the application still runs; nothing to report.
  steps.start_health_watchdog = [](App& app) { (void)lifecycle::start_health_watchdog(app); };
  return steps;
}

// The order of the push_back calls is the order in which the window hook calls the handlers. The
// two lambdas return false so that their work never changes whether the event is held.
AppEventHandlers default_event_handlers() {
  AppEventHandlers handlers;
  handlers.window_event.push_back(&lifecycle::handle_window_event);
  // The tray only watches; it never holds an event.
  handlers.window_event.push_back(
      [](App& app, std::string_view label, const shell::WindowEvent& event) {
        desktop::handle_tray_window_event(app, label, event);
        return false;
      });
  // A window's media-control hook ends with the window.
  handlers.window_event.push_back(
      [](App& app, std::string_view label, const shell::WindowEvent& event) {
        if (event.kind == shell::WindowEventKind::Destroyed)
          desktop::release_media_control_hook(app, label);
        return false;
      });
  handlers.media_key = [](App& app, std::string_view label, std::string_view key_name) {
    // A key that maps to no command gives an empty optional, which the && turns into false before
    // it is dereferenced. For a mapped key the answer is that of the emit.
    const auto command = desktop::media_command_for_key(key_name);
    return command && desktop::emit_media_command(app, label, *command);
  };
  handlers.run_event = &lifecycle::handle_run_event;
  return handlers;
}

}  // namespace tx::app::startup
