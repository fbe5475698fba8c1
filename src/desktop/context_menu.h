// The context menu of selected local items (`show_context_menu`): open them,
// open them with one of the programs that take every item's type, choose
// another program, or copy or cut them to the clipboard. The menu is the
// window's pop-up; the programs are the desktop's registered applications.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/call.h"
#include "shell/shell_types.h"

namespace tx::shell {
class Shell;
}

namespace tx::desktop {

// A present, non-empty `paths`, else `path`, else no selection ("No path
// was provided for the context menu").
Result<std::vector<std::string>> context_menu_selection(
    const std::optional<std::string>& path, const std::optional<std::vector<std::string>>& paths);

// Every item must be there, and several must share one parent folder
// (compared exactly, as paths are here).
Result<void> check_context_menu_selection(const std::vector<std::string>& paths);

// The entries in menu order: "open", "open-with:{application id}" per
// program that takes every item's type, "open-with-other" for one file,
// "copy" and "cut".
std::vector<shell::PopupMenuEntry> context_menu_entries(const std::vector<std::string>& paths);

// Carries the chosen entry out.
Result<void> invoke_context_menu_entry(shell::Shell& shell, std::string_view window,
                                       std::string_view entry_id,
                                       const std::vector<std::string>& paths);

// path?, paths?, x, y -> null once the menu has closed and its choice ran.
void handle_show_context_menu(core::Call& call);

}  // namespace tx::desktop
