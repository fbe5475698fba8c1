/*
 * Builds permission and set records and files them in a catalog under their identifiers. The pair
 * builder goes through the same single-record functions as direct callers, so a caller can insert
 * pairs first and then replace chosen records.
 */
#include "appcontext/catalog_building.h"

#include "appcontext/permission_naming.h"

namespace tx::appcontext {

PermissionRecord allow_permission(std::string_view command) {
  return PermissionRecord{.identifier = allow_identifier(command),
                          .allowed_commands = {std::string(command)}};
}

PermissionRecord deny_permission(std::string_view command) {
  return PermissionRecord{.identifier = deny_identifier(command),
                          .denied_commands = {std::string(command)}};
}

void insert_permission(PermissionCatalog& catalog, PermissionRecord record) {
  // The key is a separate copy because the record, identifier included, is moved into the map by
  // the next statement.
  std::string key = record.identifier;
  catalog.permissions.insert_or_assign(std::move(key), std::move(record));
}

void insert_permission_set(PermissionCatalog& catalog, PermissionSetRecord set) {
  std::string key = set.identifier;
  catalog.permission_sets.insert_or_assign(std::move(key), std::move(set));
}

void insert_command_pairs(PermissionCatalog& catalog, std::span<const std::string_view> commands) {
  for (std::string_view command : commands) {
    insert_permission(catalog, allow_permission(command));
    insert_permission(catalog, deny_permission(command));
  }
}

PermissionSetRecord make_permission_set(std::string_view identifier,
                                        std::vector<std::string> members) {
  return PermissionSetRecord{.identifier = std::string(identifier), .members = std::move(members)};
}

PermissionSetRecord make_default_set(std::vector<std::string> members) {
  return make_permission_set(kDefaultSetIdentifier, std::move(members));
}

// Copies each view into an owned string, so the records do not depend on the lifetime of the
// source list; an empty list gives an empty vector.
std::vector<std::string> to_strings(std::span<const std::string_view> texts) {
  return {texts.begin(), texts.end()};
}

}  // namespace tx::appcontext
