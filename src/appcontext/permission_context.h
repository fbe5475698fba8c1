// The catalogs and the grants built from them, handed together to the shell's
// permission system. The application builds this once at start-up and owns
// it; nothing changes it afterwards.
#pragma once

#include "appcontext/permission_catalog.h"
#include "appcontext/permission_grants.h"

namespace tx::appcontext {

struct PermissionContext {
  CatalogTable catalogs;
  PermissionGrants grants;
};

PermissionContext build_permission_context();

}  // namespace tx::appcontext
