// One command as the dispatcher knows it (name, how it runs, handler) and
// how a handler is run for a call so that it answers exactly once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/call.h"
#include "core/invocation.h"
#include "core/runtime.h"

namespace tx::core {

enum class CommandKind : std::uint8_t {
  Sync,   // runs on the IPC thread, one at a time, before the dispatcher returns
  Async,  // runs as a task on the runtime's workers
};

using SyncHandler = void (*)(Call& call);
using AsyncHandler = Task<void> (*)(Call call);
// The part of an asynchronous command that answers when nothing has to be
// waited for: it runs on a worker, posted there directly, and returns true
// once it answered; false hands the call on to the command's task. A call
// that hardly ever waits then costs one hand-over to a worker, without the
// task's frames and the hop back to the runtime when a task ends unsuspended.
using ReadyHandler = bool (*)(Call& call);

struct CommandEntry {
  std::string_view name;
  CommandKind kind;
  SyncHandler sync = nullptr;
  AsyncHandler async = nullptr;
  ReadyHandler ready = nullptr;  // asynchronous commands only, optional

  bool built() const { return sync != nullptr || async != nullptr; }
};

// Runs one entry's handler for the call: synchronous handlers before this
// returns, asynchronous ones as a task. Whatever the handler throws becomes
// the error reply.
void run_command(App& app, const CommandEntry& entry, Invocation& invocation);

// The error a call is answered with when its handling ran out of memory.
std::string out_of_memory_text(std::string_view command);

}  // namespace tx::core
