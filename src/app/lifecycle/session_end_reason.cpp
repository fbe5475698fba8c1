/*
 * Brings the ways a session can end together in one routine. Installation picks the reason text,
 * sets up a SIGTERM source on the main loop and connects the portal and the login manager. The
 * session-ending hook and the signal handler both call end_session, which drains the operation
 * registry and then marks it as ended. The connections, the signal source and the optional
 * callback live in one managed state, created by whichever installer runs first.
 */
#include "app/lifecycle/session_end_reason.h"

#include <glib-unix.h>
#include <signal.h>

#include "config/settings_store.h"
#include "core/app.h"
#include "operations/operation_registry.h"
#include "shell/shell_errors.h"

namespace tx::app::lifecycle {
namespace {

using shell::kMainWindow;
constexpr std::string_view kDefaultLanguage = "en";

using operations::OperationRegistry;

SessionEndIntegration& integration_of(core::App& app) {
  app.states().try_manage<SessionEndIntegration>();
  return *app.states().find<SessionEndIntegration>();
}

}  // namespace

SessionEndIntegration::~SessionEndIntegration() {
  // The id is nonzero only while the source is attached, because the handler clears it when it
  // fires; GLib complains about removing an id that is already gone.
  if (termination_source != 0) g_source_remove(termination_source);
}

std::string stored_interface_language(core::App& app) {
  const auto language = config::read_stored_setting(app, "language");
  if (!language || !language->is_string()) return std::string(kDefaultLanguage);
  return language->get<std::string>();
}

std::string shutdown_reason_for_language(std::string_view language) {
  // With exceptions off, bad JSON gives a discarded value instead of throwing. That value is not
  // an object, so the fallback reason is returned.
  const json::Value catalog =
      json::Value::parse(builtin_locale_catalog(language), nullptr, /*allow_exceptions=*/false);
  if (catalog.is_object()) {
    const auto reason = catalog.find(kShutdownReasonKey);
    if (reason != catalog.end() && reason->is_string()) return reason->get<std::string>();
  }
  return std::string(kFallbackShutdownReason);
}

void end_session(core::App& app) {
  auto& registry = app.state<OperationRegistry>();
  // The portal and the login manager may both announce one end.
  if (registry.close_state() == operations::AppCloseState::SessionEnded) return;
  shell::Shell& shell = app.shell();
  shell.emit(kSessionFlushRequestedEvent, kMainWindow);
  (void)registry.begin_app_close(/*cancel=*/true);
  shell.emit(kSessionFlushRequestedEvent, kMainWindow);
  // One deadline covers the whole drain, however often the registry signals a change. With no work
  // left the loop is skipped and the session is marked ended at once.
  const auto deadline = operations::Clock::now() + kSessionEndDrainLimit;
  while (registry.has_operations_for_shutdown()) {
    const auto left = deadline - operations::Clock::now();
    if (left <= operations::Clock::duration::zero()) break;
    // The shorter of the two limits applies: with 10 ms left the wait is 10 ms, not 25. The
    // condition is checked again after every step, so a change that comes without a signal is
    // still seen.
    registry.wait_for_admission_change(
        std::min<operations::Clock::duration>(left, kSessionEndDrainStep));
  }
  // Reached on timeout too, so work that did not wind down in time no longer holds the exit.
  registry.store_close_state(operations::AppCloseState::SessionEnded);
}

void install_termination_handler(core::App& app, std::function<void()> on_termination) {
  SessionEndIntegration& integration = integration_of(app);
  // A call without a callback keeps the earlier one, so install_shutdown_integration does not wipe
  // what a previous caller set. A new callback replaces the old one even when the source already
  // exists.
  if (on_termination) integration.on_termination = std::move(on_termination);
  if (integration.termination_source != 0) return;
  // GLib runs this callback from the main loop, not in signal context, so it may take locks,
  // allocate and wait.
  integration.termination_source = g_unix_signal_add(
      SIGTERM,
      [](gpointer data) -> gboolean {
        auto& app = *static_cast<core::App*>(data);
        auto* integration = app.states().find<SessionEndIntegration>();
        // Returning G_SOURCE_REMOVE destroys the source, so the id is forgotten first and the
        // destructor will not remove it again.
        integration->termination_source = 0;
        if (integration->on_termination) integration->on_termination();
        end_session(app);
        // The ended session lets the exit pass the close protocol.
        (void)app.shell().exit(0);
        return G_SOURCE_REMOVE;
      },
      &app);
}

Result<void> install_shutdown_integration(core::App& app) {
  // Checked before anything is installed, so this failure leaves no handler or connection behind.
  if (!app.shell().has_window(kMainWindow)) return fail(shell::window_not_found(kMainWindow));
  std::string reason = shutdown_reason_for_language(stored_interface_language(app));
  auto& registry = app.state<OperationRegistry>();
  SessionEndIntegration& integration = integration_of(app);
  install_termination_handler(app);
  // The hooks hold app and registry by reference, so both must outlive the connections stored
  // below.
  const desktop::SessionEndHooks hooks{
      .work_active = [&registry] { return registry.has_operations_for_shutdown(); },
      .query_end = [&app] { app.shell().emit(kSessionFlushRequestedEvent, kMainWindow); },
      .session_ending = [&app] { end_session(app); },
  };
  // Most desktops without a portal still end sessions through the login
  // manager and SIGTERM, so a missing portal is no failure.
  if (auto logout = desktop::LogoutInhibitor::connect(reason, hooks)) {
    integration.logout = std::move(*logout);
  }
  // The reason is moved away here, so the portal connection, which also needs it, has to come
  // first.
  integration.inhibitor = TX_TRY(desktop::SessionEndInhibitor::connect(std::move(reason), hooks));
  return {};
}

}  // namespace tx::app::lifecycle
