// The static table of every command the dispatcher serves: its name, how it
// runs, and its handler once the command is built.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/call.h"
#include "core/runtime.h"

namespace tx::core {

enum class CommandKind : std::uint8_t {
  Sync,   // runs on the IPC thread, one at a time, before the dispatcher returns
  Async,  // runs as a task on the runtime's workers
};

using SyncHandler = void (*)(Call& call);
using AsyncHandler = Task<void> (*)(Call call);

struct CommandEntry {
  std::string_view name;
  CommandKind kind;
  SyncHandler sync = nullptr;
  AsyncHandler async = nullptr;

  bool built() const { return sync != nullptr || async != nullptr; }
};

// Every served name, in byte order.
std::span<const CommandEntry> command_table();

// The entry of exactly this name, or null. Only names of the same length are
// compared, each with one fixed-size comparison; nothing is allocated or hashed.
const CommandEntry* find_command(std::string_view name);

}  // namespace tx::core
