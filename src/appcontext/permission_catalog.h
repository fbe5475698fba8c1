// The catalog table: every permission vocabulary the shell's permission system
// knows, keyed by catalog. "__app-acl__" describes the program's own commands;
// the other catalogs describe the shell's components. Built once at start-up
// and read-only afterwards.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tx::appcontext {

inline constexpr std::string_view kAppCatalogKey = "__app-acl__";
inline constexpr std::string_view kDefaultSetIdentifier = "default";

// A JSON object whose member order is part of the value: file-system entries
// hold "path", command-launch entries hold "args", "cmd", "name" in that order.
using ScopeEntry = nlohmann::ordered_json;
using ScopeEntries = std::vector<ScopeEntry>;

struct PermissionRecord {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  // Absent, not empty, where a permission carries no scope at all.
  std::optional<ScopeEntries> allowed_scope;
  std::optional<ScopeEntries> denied_scope;

  friend bool operator==(const PermissionRecord&, const PermissionRecord&) = default;
};

struct PermissionSetRecord {
  std::string identifier;
  std::string description;
  // Identifiers in the set's own catalog, or "{catalog key}:{identifier}".
  std::vector<std::string> members;

  friend bool operator==(const PermissionSetRecord&, const PermissionSetRecord&) = default;
};

struct PermissionCatalog {
  std::optional<PermissionSetRecord> default_set;
  std::map<std::string, PermissionRecord, std::less<>> permissions;
  std::map<std::string, PermissionSetRecord, std::less<>> permission_sets;
  std::optional<nlohmann::json> scope_schema;
};

using CatalogTable = std::map<std::string, PermissionCatalog, std::less<>>;

// The program's catalog and the fifteen catalogs of the shell's components.
CatalogTable build_permission_catalogs();

}  // namespace tx::appcontext
