/*
 * Holds the commands served on behalf of the shell and looks them up by exact name.
 */
#include "app/shell_command_table.h"

#include <algorithm>
#include <array>

#include "app/window_services/viewer_window_creation.h"

namespace tx::app {

namespace {

constexpr std::array kShellCommands{
    core::CommandEntry{"plugin:webview|create_webview_window", core::CommandKind::Sync,
                       &window_services::handle_create_webview_window, nullptr},
};

}  // namespace

std::span<const core::CommandEntry> shell_command_table() { return kShellCommands; }

const core::CommandEntry* find_shell_command(std::string_view name) {
  const auto found = std::find_if(kShellCommands.begin(), kShellCommands.end(),
                                  [name](const core::CommandEntry& entry) { return entry.name == name; });
  // The entry belongs to a constant static array, so the pointer never dangles; an unknown name
  // gives null, which callers must check.
  return found == kShellCommands.end() ? nullptr : &*found;
}

}  // namespace tx::app
