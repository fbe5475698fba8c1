// The desktop's modal loops a command waits on: a pop-up menu and dragging
// files out. Each runs a nested main loop until the user is done, so the
// windows keep drawing meanwhile. Main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell_types.h"

typedef struct _GtkWidget GtkWidget;

namespace tx::shell::gtk {

// The chosen entry's id, or nullopt when the menu was dismissed.
std::optional<std::string> run_popup_menu(GtkWidget* owner, int x, int y,
                                          const std::vector<PopupMenuEntry>& entries);

// Drags the files from `source` as text/uri-list offering the one effect
// (copy 1, move 2, link 4); the effect the drop target chose, 0 when the
// drag was cancelled or failed.
Result<std::uint32_t> run_file_drag(GtkWidget* source, const std::vector<std::string>& paths,
                                    std::uint32_t effect);

// Control, Shift and Alt as the keyboard holds them now.
Result<ModifierKeys> read_modifier_keys();

}  // namespace tx::shell::gtk
