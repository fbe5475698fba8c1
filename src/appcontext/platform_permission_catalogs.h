// The permission catalogs of the shell's components: the nine built-in ones
// under "core:*" with their umbrella "core", and the dialog, file-system,
// process, command-launch and updater components.
#pragma once

#include "appcontext/permission_catalog.h"

namespace tx::appcontext {

void add_platform_permission_catalogs(CatalogTable& table);

// Built apart from the others: besides its commands it carries directory
// scopes and the sets that pair them with command groups.
PermissionCatalog build_fs_permission_catalog();

}  // namespace tx::appcontext
