// One desktop action on selected local items (`invoke_shell_item_action`):
// copy or cut them to the clipboard, choose a program to open one file
// with, or show their properties.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/call.h"
#include "core/runtime.h"

namespace tx::shell {
class Shell;
}

namespace tx::desktop {

inline constexpr std::size_t kMaxShellActionPaths = 4096;
// Kept from the other system's path limit, in UTF-16 units, so a selection
// valid there is valid here.
inline constexpr std::size_t kMaxShellActionPathUnits = 32767;

enum class ShellItemAction { Copy, Cut, OpenWith, Properties };

// The UTF-16 units the UTF-8 text would take.
std::size_t utf16_length(std::string_view text);

// Both have a parent folder and the parents' texts are the same bytes.
bool paths_share_parent_folder(std::string_view first, std::string_view second);

// Every check before anything happens, in order: the action's name, the
// number of paths, each path, the action's own rule. Nothing is done.
Result<ShellItemAction> validate_shell_item_action(std::string_view action,
                                                   const std::vector<std::string>& paths);

// Validates, then carries the action out for the window; blocking.
Result<void> run_shell_item_action(shell::Shell& shell, std::string_view window,
                                   const std::vector<std::string>& paths, std::string_view action);

core::Task<void> handle_invoke_shell_item_action(core::Call call);

}  // namespace tx::desktop
