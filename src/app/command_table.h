// The static table of every command the dispatcher serves: its name, how it
// runs, and its handler once the command is built.
#pragma once

#include <span>
#include <string_view>

#include "core/command.h"

namespace tx::app {

// Every served name, in byte order.
std::span<const core::CommandEntry> command_table();

// The entry of exactly this name, or null. Only names of the same length are
// compared, each with one fixed-size comparison; nothing is allocated or hashed.
const core::CommandEntry* find_command(std::string_view name);

}  // namespace tx::app
