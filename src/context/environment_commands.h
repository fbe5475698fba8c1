// The project tools: who holds the microphone, what project a folder is in,
// the user's scripts and the terminal.
#pragma once

#include "core/call.h"
#include "core/runtime.h"

namespace tx::context {

// The kinds of application recording from a microphone; main window only.
core::Task<void> handle_get_local_call_activity(core::Call call);
// The project the folder "path" belongs to, or null.
core::Task<void> handle_detect_environment(core::Call call);
// The scripts below the folders "paths".
void handle_scan_script_folders(core::Call& call);
// Starts "command" with "args" in a terminal in "cwd".
void handle_execute_terminal_command(core::Call& call);

}  // namespace tx::context
