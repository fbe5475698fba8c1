// From a page's call, as the window shell delivers it, to the core's single
// entry for commands, and from the core's one reply back to the page.
#pragma once

#include "core/app.h"
#include "shell/shell_types.h"

namespace tx::host {

// Runs on the shell's IPC thread: synchronous commands answer before this
// returns, asynchronous ones later from the runtime.
void deliver_page_call(core::App& app, shell::IncomingCall call);

}  // namespace tx::host
