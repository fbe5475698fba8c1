/*
 * Assembles the one table that grants are later expanded over: the program's own catalog first,
 * then those of the shell's components.
 */
#include "appcontext/permission_catalog.h"

#include "appcontext/app_permission_catalog.h"
#include "appcontext/platform_permission_catalogs.h"

namespace tx::appcontext {

CatalogTable build_permission_catalogs() {
  CatalogTable table;
  table.insert_or_assign(std::string(kAppCatalogKey), build_app_permission_catalog());
  add_platform_permission_catalogs(table);
  return table;
}

}  // namespace tx::appcontext
