// The native half of the close protocol: exit requests and closes of the main
// window are held until the interface agrees (or an update, a renderer
// recovery that ends the process, or the end of the session lets them pass),
// and the interface drives the close with four commands. The destruction of
// the main window takes the viewer and player windows and the web shares
// with it.
#pragma once

#include <string_view>

#include "core/call.h"
#include "shell/shell_types.h"

namespace tx::core {
class App;
}

namespace tx::app::lifecycle {

inline constexpr std::string_view kAppCloseRequestedEvent = "app-close-requested";

// Labels of at least 7 bytes beginning "viewer-" (the bare "viewer-" too).
bool is_viewer_label(std::string_view label);

// The shell's exit hook: true holds the exit.
bool handle_run_event(core::App& app, int exit_code);

// The shell's window-event hook for every window: true holds the event (only
// a close request can be held). It also feeds the web view lifecycle hooks.
bool handle_window_event(core::App& app, std::string_view label, const shell::WindowEvent& event);

// Sends "app-close-requested" (null payload) to the window "main".
void emit_app_close_requested(core::App& app);

void handle_begin_app_close(core::Call& call);
void handle_app_close_status(core::Call& call);
void handle_abandon_app_close(core::Call& call);
void handle_commit_app_close(core::Call& call);

}  // namespace tx::app::lifecycle
