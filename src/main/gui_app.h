// The desktop application: the core in GTK windows.
#pragma once

#include "core/app_options.h"

namespace tx::host {

struct GuiOptions {
  core::AppOptions app;
  // Test builds only: lets WebKitWebDriver drive the main window.
  bool automation = false;
};

// Opens the display, builds the application and runs the window event loop
// until the application exits; returns the exit code (101 when start-up
// stops). argc/argv lose the toolkit's own options.
int run_gui_app(const GuiOptions& options, int& argc, char**& argv);

// Takes the toolkit's own options (--display, …) out of argv, before the
// application reads its own.
void strip_toolkit_options(int& argc, char**& argv);

}  // namespace tx::host
