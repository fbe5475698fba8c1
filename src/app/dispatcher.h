// From an IPC call to exactly one reply: the permission check of the calling
// window, then the command's handler from the table.
#pragma once

#include "core/app.h"
#include "core/command.h"
#include "core/invocation.h"

namespace tx::app {

// Hands the call to its command's handler, which then owns the reply. False
// (and the call left untouched) when no built command has that name.
bool dispatch_command(core::App& app, core::Invocation& invocation);

// The shell's path for every call: refused with "Command {} not allowed by
// ACL" unless the window's grants admit the name, "Command {} not found" when
// admitted but not served, otherwise dispatched.
void invoke_command(core::App& app, core::Invocation invocation);

}  // namespace tx::app
