// The desktop's modal loops a command waits on: a pop-up menu, dragging
// files out and mounting a network share. Each runs a nested main loop until
// the user is done, so the windows keep drawing meanwhile. Main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell_types.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace tx::shell::gtk {

// The chosen entry's id, or nullopt when the menu was dismissed.
std::optional<std::string> run_popup_menu(GtkWidget* owner, int x, int y,
                                          const std::vector<PopupMenuEntry>& entries);

// Drags the files from `source` as text/uri-list offering the one effect
// (copy 1, move 2, link 4); the effect the drop target chose, 0 when the
// drag was cancelled or failed.
Result<std::uint32_t> run_file_drag(GtkWidget* source, const std::vector<std::string>& paths,
                                    std::uint32_t effect);

// Mounts the share at `uri` with the desktop's mount dialog over `parent`
// (credentials, anonymous access) and waits until the mount ends. A mount
// that already exists counts as made.
Result<ShareMountOutcome> run_share_mount(GtkWindow* parent, const std::string& uri);

// Control, Shift and Alt as the keyboard holds them now.
Result<ModifierKeys> read_modifier_keys();

}  // namespace tx::shell::gtk
