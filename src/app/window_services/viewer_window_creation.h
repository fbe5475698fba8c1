// Opening viewer windows on the main page's behalf: the least of the shell's
// window-creation command, limited to "viewer-*" windows on the
// application's own pages.
#pragma once

#include <string_view>

#include "core/call.h"
#include "json/json.h"
#include "shell/shell.h"

namespace tx::viewers {
class ViewerMediaOrigin;
}

namespace tx::app::window_services {

// The window an options object asks for: "label" (required, "viewer-" then
// letters, digits and "-_/:", at most 128 bytes), "url" (a page of the
// application's own content, "index.html" when absent), "title", "width",
// "height", "minWidth", "minHeight", "maxWidth", "maxHeight", "center",
// "visible", "decorations", "resizable". Unknown keys are ignored.
Result<shell::WindowSpec> read_viewer_window_spec(const json::Value& options);

// Opens the window, with its secret of the loopback media origin when
// `media` is given; only "main" opens windows.
Result<void> create_viewer_window(shell::Shell& shell, viewers::ViewerMediaOrigin* media,
                                  std::string_view calling_window, const json::Value& options);

// "plugin:webview|create_webview_window": {"options": {...}} -> null.
void handle_create_webview_window(core::Call& call);

}  // namespace tx::app::window_services
