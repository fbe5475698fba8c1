// Everything the shell needs before its first window opens, built once at
// start-up and never changed: configuration, package information, window
// icon, permission catalogs and grants, and the embedded web content.
#pragma once

#include <memory>

#include "appcontext/app_config.h"
#include "appcontext/embedded_assets.h"
#include "appcontext/permission_context.h"

namespace tx::appcontext {

struct ApplicationContext {
  ApplicationConfig config;
  PackageInformation package;
  RgbaImage default_window_icon;
  // Shared with the application core, which checks every call against it.
  std::shared_ptr<const PermissionContext> permissions;
  std::unique_ptr<const AssetSource> assets;
};

// Straight-line: configuration and package information, then catalogs and
// grants, then the table moved into its heap handle. Throws when a built-in
// text or a window pattern does not parse; start-up then ends the process
// with exit code 101 before any window exists. The data the table points
// to is never copied.
ApplicationContext build_application_context(EmbeddedAssetTable assets);

}  // namespace tx::appcontext
