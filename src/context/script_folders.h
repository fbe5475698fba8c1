// The scripts in the folders the user keeps them in, and programs started in
// the user's terminal.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "context/project_environment_records.h"
#include "platform/item_file_system.h"

namespace tx::context {

// Every ".ps1", ".bat", ".cmd" and ".sh" file below each root, links
// followed, sorted by root, relative path and name in lower case. Folders
// that cannot be read are passed over; a link back to a folder on the way
// down is not entered again.
std::vector<ScriptFile> scan_script_folders(
    std::span<const std::string> roots,
    const platform::ItemFileSystem& fs = platform::system_item_file_system());

// Starts `command` with `args` in a terminal window ($TERMINAL, else
// x-terminal-emulator) in the folder `cwd`, and returns once it started.
// Fails with "Failed to launch {command}: {system text}".
Result<void> execute_terminal_command(const std::string& command,
                                      std::span<const std::string> args, const std::string& cwd);

}  // namespace tx::context
