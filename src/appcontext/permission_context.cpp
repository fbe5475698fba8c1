/*
 * Builds the catalogs first, expands the grants over them, and only then moves both into one
 * value.
 */
#include "appcontext/permission_context.h"

namespace tx::appcontext {

PermissionContext build_permission_context() {
  CatalogTable catalogs = build_permission_catalogs();
  PermissionGrants grants = build_permission_grants(catalogs);
  return PermissionContext{.catalogs = std::move(catalogs), .grants = std::move(grants)};
}

}  // namespace tx::appcontext
