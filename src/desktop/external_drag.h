// Dragging local items out of a window into other programs
// (`start_external_drag`, `get_external_drag_operation`): the files travel
// as a URI list, the one offered effect follows the requested operation,
// and the reply names what the drop target did.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/call.h"
#include "shell/shell_types.h"

namespace tx::shell {
class Shell;
}

namespace tx::desktop {

// The effects a drop may have, with the values the interface knows them by.
inline constexpr std::uint32_t kDropEffectCopy = 1;
inline constexpr std::uint32_t kDropEffectMove = 2;
inline constexpr std::uint32_t kDropEffectLink = 4;

// "move", "shortcut", "copy", "none" or "effect({value})".
std::string drop_effect_name(std::uint32_t effect);

// The one effect an operation offers: "copy" or "" copy, "move" move,
// "link" and "shortcut" link; anything else is refused.
Result<std::uint32_t> drag_effect_for_operation(std::string_view operation);

// Every check before the drag starts, in order; the paths as dragged
// (trimmed of white space).
Result<std::vector<std::string>> prepare_drag_paths(const std::vector<std::string>& paths);

// "shortcut", "move" or "copy" for the keys held.
std::string_view drag_operation_for_keys(shell::ModifierKeys keys);

// Validates, runs the drag from the window and answers the result text.
Result<std::string> run_external_drag(shell::Shell& shell, std::string_view window,
                                      const std::vector<std::string>& paths,
                                      std::string_view operation);

// paths, operation? -> result text; the window is the drag source.
void handle_start_external_drag(core::Call& call);
// -> "copy", "move" or "shortcut" for the modifier keys held now.
void handle_get_external_drag_operation(core::Call& call);

}  // namespace tx::desktop
