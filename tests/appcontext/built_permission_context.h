// The permission context is fixed data: build it once for all tests.
#pragma once

#include "appcontext/permission_context.h"

namespace tx::appcontext::testing {

inline const PermissionContext& built_permission_context() {
  static const PermissionContext context = build_permission_context();
  return context;
}

inline const PermissionCatalog& built_catalog(std::string_view key) {
  return built_permission_context().catalogs.find(key)->second;
}

}  // namespace tx::appcontext::testing
