// The "asset" scheme: local files for the interface's windows, decided per
// requesting window by the viewer access rule.
#pragma once

#include "core/app.h"
#include "shell/shell_types.h"
#include "viewers/viewer_asset.h"

namespace tx::host {

// Answers from the runtime's blocking pool, so file reads never hold up the
// window's event loop. The application must outlive the shell's loop.
shell::SchemeHandler viewer_asset_handler(core::App& app);

// The shell's form of a response: the content type apart, the other headers
// in their order, and a streamed file body handed over with its descriptor.
shell::SchemeResponse to_scheme_response(viewers::AssetResponse response);

}  // namespace tx::host
