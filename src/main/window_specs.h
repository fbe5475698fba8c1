// The windows of the built-in configuration, as the shell opens them.
#pragma once

#include "appcontext/app_config.h"
#include "shell/shell.h"
#include "viewers/viewer_media_origin.h"

namespace tx::host {

shell::WindowSpec window_spec_from(const appcontext::WindowDefinition& definition);

// Opens every window whose definition says "create"; the first failure
// stops and is returned, its text naming the window.
// With `media`, "main" gets its secret of the loopback media origin.
Result<void> create_configured_windows(shell::Shell& shell,
                                       const appcontext::ApplicationConfig& config,
                                       viewers::ViewerMediaOrigin* media = nullptr);

}  // namespace tx::host
