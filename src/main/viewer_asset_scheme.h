// The "asset" scheme: local files for the interface's windows, decided per
// requesting window by the viewer access rule.
#pragma once

#include <memory>

#include "core/app.h"
#include "http/http_server.h"
#include "shell/shell_types.h"
#include "viewers/viewer_asset.h"
#include "viewers/viewer_media_origin.h"

namespace tx::host {

// Answers from the runtime's blocking pool, so file reads never hold up the
// window's event loop. The application must outlive the shell's loop.
shell::SchemeHandler viewer_asset_handler(core::App& app);

// The shell's form of a response: the content type apart, the other headers
// in their order, and a streamed file body handed over with its descriptor.
shell::SchemeResponse to_scheme_response(viewers::AssetResponse response);

// Starts the loopback media origin and gives `media` its port; its file
// work runs on the blocking pool (`media_origin_handler` says when not). Null (and a line on standard error) when
// it cannot listen: the windows then open without a media base.
std::unique_ptr<http::Server> start_media_origin(core::App& app, viewers::ViewerMediaOrigin& media);

}  // namespace tx::host
