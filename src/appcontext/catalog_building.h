// Small constructors shared by the builders of the catalogs, so that every
// catalog spells its single-command permissions and default sets alike.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "appcontext/permission_catalog.h"

namespace tx::appcontext {

PermissionRecord allow_permission(std::string_view command);
PermissionRecord deny_permission(std::string_view command);

// Keyed by a copy of the record's identifier; a later record of the same
// identifier replaces the earlier one.
void insert_permission(PermissionCatalog& catalog, PermissionRecord record);
void insert_permission_set(PermissionCatalog& catalog, PermissionSetRecord set);

// The allow and deny permission of each command, for command vocabularies
// without exceptions to the naming rule.
void insert_command_pairs(PermissionCatalog& catalog, std::span<const std::string_view> commands);

PermissionSetRecord make_permission_set(std::string_view identifier,
                                        std::vector<std::string> members);

PermissionSetRecord make_default_set(std::vector<std::string> members);

std::vector<std::string> to_strings(std::span<const std::string_view> texts);

}  // namespace tx::appcontext
