/*
 * Runs the builders of configuration, package information and permissions, then gathers their
 * results with the window icon and the asset table in one value.
 */
#include "appcontext/application_context.h"

namespace tx::appcontext {

ApplicationContext build_application_context(EmbeddedAssetTable assets) {
  ApplicationConfig config = build_application_config();
  PackageInformation package = build_package_information();
  // Held as const, so sharers of the pointer can read it but not change it.
  auto permissions = std::make_shared<const PermissionContext>(build_permission_context());
  return ApplicationContext{
      .config = std::move(config),
      .package = std::move(package),
      .default_window_icon = built_in_window_icon(),
      .permissions = std::move(permissions),
      .assets = std::make_unique<const EmbeddedAssetTable>(std::move(assets)),
  };
}

}  // namespace tx::appcontext
