// Handing files to the rest of the desktop: on the clipboard for other
// programs to paste, or to a program the user picks. Main thread only.
#pragma once

#include <string>

#include "base/error.h"
#include "shell/gtk/file_clipboard.h"

typedef struct _GtkClipboard GtkClipboard;
typedef struct _GtkWindow GtkWindow;

namespace tx::shell::gtk {

// Owns the clipboard with the three forms until another program takes it.
Result<void> offer_files_on_clipboard(GtkClipboard* clipboard, FileClipboardContents contents);

// Shows the chooser over `parent` (or alone); the chosen program is started
// with the file, and the dialog goes away either way.
void show_app_chooser(GtkWindow* parent, const std::string& path);

}  // namespace tx::shell::gtk
