// From an IPC call to exactly one reply: the permission check of the calling
// window, then the command's handler, synchronous or as a task.
#pragma once

#include <string>
#include <string_view>

#include "core/app.h"
#include "core/command_table.h"
#include "core/invocation.h"

namespace tx::core {

// Hands the call to its command's handler, which then owns the reply. False
// (and the call left untouched) when no built command has that name.
bool dispatch_command(App& app, Invocation& invocation);

// Runs one entry's handler for the call: synchronous handlers before this
// returns, asynchronous ones as a task. Whatever the handler throws becomes
// the error reply.
void run_command(App& app, const CommandEntry& entry, Invocation& invocation);

// The error a call is answered with when its handling ran out of memory.
std::string out_of_memory_text(std::string_view command);

// The shell's path for every call: refused with "Command {} not allowed by
// ACL" unless the window's grants admit the name, "Command {} not found" when
// admitted but not served, otherwise dispatched.
void invoke_command(App& app, Invocation invocation);

}  // namespace tx::core
