/*
 * Decides whether an exit or a close of the main window goes ahead or waits for the interface, and
 * clears up after windows that are gone. A held close sends the page an event; the page answers
 * through the command handlers, which begin, commit or abandon the close in the operation
 * registry. A commit requests the window's close again, and that request takes the same path
 * through hold_for_consent, passing once the registry allows the exit.
 */
#include "app/lifecycle/close_protocol.h"

#include <cstdio>

#include "core/app.h"
#include "app/lifecycle/app_health_state.h"
#include "app/lifecycle/webview_lifecycle.h"
#include "operations/operation_registry.h"
#include "operations/provider_operations.h"
#include "share/quick_server.h"
#include "viewers/viewer_media_origin.h"
#include "viewers/viewer_security.h"

namespace tx::app::lifecycle {
namespace {

using shell::kMainWindow;
constexpr std::string_view kPlayerWindow = "player";
constexpr std::string_view kViewerPrefix = "viewer-";

using operations::OperationRegistry;

// A viewer's registration and its waiting requests go with its window.
void remove_viewer_resources(core::App& app, std::string_view label) {
  if (auto* security = app.states().find<viewers::ViewerSecurity>())
    viewers::remove_viewer_resources(*security, label);
}

// A window's secret of the loopback media origin dies with the window.
void drop_media_secret(core::App& app, std::string_view label) {
  if (auto* media = app.states().find<viewers::ViewerMediaOrigin>()) media->drop(label);
}

// An interface that never became ready, or whose heartbeat is lost while its
// window is on screen, can never answer "app-close-requested": holding the
// close would keep the application open for good.
bool interface_can_answer(core::App& app) {
  const auto* health = app.states().find<AppHealthState>();
  // Without health state there is no sign of a dead interface, so it is presumed able to answer.
  if (health == nullptr) return true;
  const auto main = app.shell().window_state(kMainWindow);
  // A missing window state counts as off screen, which leaves readiness alone to decide.
  const bool on_screen = main && main->visible && !main->minimized;
  return !interface_unresponsive(*health, on_screen);
}

// True when the exit or the close of "main" must wait for the interface.
bool hold_for_consent(core::App& app) {
  // Asked before anything else, so an exit already allowed passes without another event to the
  // page.
  if (app.state<OperationRegistry>().is_exit_allowed()) return false;
  if (!interface_can_answer(app)) return false;
  emit_app_close_requested(app);
  return true;
}

// Runs once the main window is destroyed. A viewer that fails to close is logged and the loop
// carries on, so one failure does not keep the others or the player open.
void close_dependent_windows(core::App& app) {
  share::shutdown_quick_server(app);
  shell::Shell& shell = app.shell();
  for (const std::string& label : shell.window_labels()) {
    if (!is_viewer_label(label)) continue;
    if (Result<void> destroyed = shell.destroy_window(label); !destroyed) {
      std::fprintf(stderr, "[TX] Could not close viewer %s: %s\n", label.c_str(),
                   destroyed.error().text().c_str());
    }
  }
  if (shell.has_window(kPlayerWindow)) (void)shell.destroy_window(kPlayerWindow);
}

}  // namespace

bool is_viewer_label(std::string_view label) { return label.starts_with(kViewerPrefix); }

bool handle_run_event(core::App& app, int /*exit_code*/) {
  // With no main window there is no page to give consent, and holding the exit would wait for an
  // answer that cannot come.
  if (!app.shell().has_window(kMainWindow)) return false;
  return hold_for_consent(app);
}

bool handle_window_event(core::App& app, std::string_view label, const shell::WindowEvent& event) {
  if (label == kMainWindow) {
    // Comes before the switch so that the observer also sees the event kinds that the switch
    // ignores.
    observe_main_window_event(app, event);
    switch (event.kind) {
      case shell::WindowEventKind::CloseRequested:
        return hold_for_consent(app);
      case shell::WindowEventKind::Destroyed:
        drop_media_secret(app, label);
        close_dependent_windows(app);
        return false;
      case shell::WindowEventKind::WebProcessTerminated:
        // The page is gone with its renderer; what it alone held ends here.
        if (auto* registry = app.states().find<OperationRegistry>()) {
          registry->release_page_operations();
        }
        // Runs even when no operation registry exists, unlike the release above.
        operations::end_provider_operations_of_old_page(app);
        return false;
      default:
        return false;
    }
  }
  // Only destruction releases a viewer's resources; a mere close request leaves them in place, and
  // is never held.
  if (is_viewer_label(label) && event.kind == shell::WindowEventKind::Destroyed) {
    drop_media_secret(app, label);
    remove_viewer_resources(app, label);
  }
  return false;
}

void emit_app_close_requested(core::App& app) {
  app.shell().emit(kAppCloseRequestedEvent, kMainWindow);
}

void handle_begin_app_close(core::Call& call) {
  const bool cancel = call.arg<bool>("cancel");
  auto begun = call.state<OperationRegistry>().begin_app_close(cancel);
  if (!begun) throw CommandError(begun.error().text());
  call.reply_null();
}

void handle_app_close_status(core::Call& call) {
  call.reply(call.state<OperationRegistry>().app_close_status());
}

void handle_abandon_app_close(core::Call& call) {
  call.state<OperationRegistry>().abandon_app_close();
  call.reply_null();
}

void handle_commit_app_close(core::Call& call) {
  auto& registry = call.state<OperationRegistry>();
  // The commit must precede the close request: that request is judged by hold_for_consent, which
  // would ask the page again if the exit were not yet allowed.
  auto committed = registry.commit_app_close();
  if (!committed) throw CommandError(committed.error().text());
  shell::Shell& shell = call.app().shell();
  if (!shell.has_window(kMainWindow)) {
    call.reply_null();
    return;
  }
  if (Result<void> requested = shell.request_close(kMainWindow); !requested) {
    // The window is still there, so the commit is undone before the error is reported. Otherwise
    // the registry would stay committed to a close that did not happen.
    registry.roll_back_committed_close();
    throw CommandError(requested.error().text());
  }
  call.reply_null();
}

}  // namespace tx::app::lifecycle
