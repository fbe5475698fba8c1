// The session-end integration as start-up installs it: the reason text the
// system shows while the application holds the end of the session, in the
// interface's stored language, and what the application does when the
// session really ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/logout_inhibitor.h"
#include "desktop/session_end.h"

namespace tx::core {
class App;
}

namespace tx::app::lifecycle {

inline constexpr std::string_view kShutdownReasonKey = "appClose.shutdownReason";
inline constexpr std::string_view kFallbackShutdownReason = "Tarvex is finishing file operations.";
inline constexpr std::string_view kSessionFlushRequestedEvent = "app-session-flush-requested";

// The longest wait for work to wind down at the end of the session, and the
// longest single wait on the registry's change signal within it.
inline constexpr auto kSessionEndDrainLimit = std::chrono::milliseconds(1500);
inline constexpr auto kSessionEndDrainStep = std::chrono::milliseconds(25);

// The built-in catalog (JSON text) of a language code; English for every
// code that is not exactly one of the fourteen others.
std::string_view builtin_locale_catalog(std::string_view language);

// "state.language" of the stored settings; "en" when unreadable or not a text.
std::string stored_interface_language(core::App& app);

// The catalog's "appClose.shutdownReason", or the fallback reason.
std::string shutdown_reason_for_language(std::string_view language);

// The session really ends: the interface is asked to flush, all work is
// cancelled, the interface is asked again, the work gets at most 1.5 s to
// wind down, and then the lifecycle is ended (every exit passes, nothing new
// is admitted).
void end_session(core::App& app);

// Holds the session-end integration for the life of the process.
struct SessionEndIntegration {
  SessionEndIntegration() = default;
  ~SessionEndIntegration();
  SessionEndIntegration(const SessionEndIntegration&) = delete;
  SessionEndIntegration& operator=(const SessionEndIntegration&) = delete;

  // The login manager's shutdown (system bus) and the portal's logout
  // (session bus); either may be missing.
  std::unique_ptr<desktop::SessionEndInhibitor> inhibitor;
  std::unique_ptr<desktop::LogoutInhibitor> logout;
  unsigned termination_source = 0;
  // Run first when SIGTERM arrives (the headless host bounds its end here).
  std::function<void()> on_termination;
};

// SIGTERM (what service managers and a session's end send) ends the session
// the same way on the main loop, then exits with 0. Headless too.
// `on_termination`, when given, runs first.
void install_termination_handler(core::App& app, std::function<void()> on_termination = {});

// Start-up step: picks the reason, installs the SIGTERM handler, the
// portal's logout inhibitor when there is a portal, and the login manager's
// shutdown locks. Fails when there is no main window or no system bus (the
// others stay installed then).
Result<void> install_shutdown_integration(core::App& app);

}  // namespace tx::app::lifecycle
