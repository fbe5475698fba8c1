// The shell's own commands ("plugin:{component}|{command}") that the native
// side serves, kept apart from the system's command table.
#pragma once

#include <span>
#include <string_view>

#include "core/command.h"

namespace tx::app {

std::span<const core::CommandEntry> shell_command_table();

// The entry of exactly this name, or null.
const core::CommandEntry* find_shell_command(std::string_view name);

}  // namespace tx::app
