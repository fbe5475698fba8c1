/*
 * Turns the window grant selections into the tables the permission check reads. Each picked
 * identifier is expanded through nested sets into single permissions, whose scope entries are
 * merged and stored under one id, and every command they name gets a record carrying that id.
 * Permissions that name no command feed a scope shared by the whole component instead. Everything
 * accumulates in one PermissionGrants that is moved out at the end.
 */
#include "appcontext/permission_grants.h"

#include <fmt/format.h>

#include <stdexcept>

#include "appcontext/permission_naming.h"
#include "appcontext/window_grant_selection.h"

namespace tx::appcontext {
namespace {

// Sets nest only a level or two; anything deeper is a cycle in the tables.
constexpr int kMaxSetNesting = 8;

// Holds a view and a pointer into the catalog table, so the table must stay unchanged while
// permissions are being expanded and recorded.
struct ResolvedPermission {
  std::string_view catalog_key;
  const PermissionRecord* record;

  bool names_commands() const {
    return !record->allowed_commands.empty() || !record->denied_commands.empty();
  }
};

struct PermissionReference {
  std::string_view catalog_key;
  std::string_view identifier;
};

// Identifiers never hold ':', catalog keys may ("core:path:default").
PermissionReference parse_member(std::string_view member, std::string_view own_catalog) {
  // Splitting at the last colon turns "core:path:default" into catalog "core:path" and identifier
  // "default".
  size_t colon = member.rfind(':');
  if (colon == std::string_view::npos) return {own_catalog, member};
  return {member.substr(0, colon), member.substr(colon + 1)};
}

void append(ScopeEntries& to, const std::optional<ScopeEntries>& from) {
  if (from) to.insert(to.end(), from->begin(), from->end());
}

class GrantBuilder {
 public:
  explicit GrantBuilder(const CatalogTable& catalogs) : catalogs_(catalogs) {}

  void grant(std::string_view window_pattern, const CatalogPick& pick) {
    for (std::string_view identifier : pick.identifiers) {
      std::vector<ResolvedPermission> permissions;
      expand({pick.catalog_key, identifier}, permissions, 0);
      // One scope serves everything reached from this identifier, so a command also gets the
      // entries contributed by its sibling permissions.
      GrantScope scope;
      if (pick.with_launch_scope) scope.allow = launch_scope_entries();
      for (const ResolvedPermission& permission : permissions) {
        if (permission.names_commands()) {
          append(scope.allow, permission.record->allowed_scope);
          append(scope.deny, permission.record->denied_scope);
        } else {
          add_component_scope(permission);
        }
      }
      // The records need the id, and the id exists only once every permission has added its
      // entries, hence the second pass over the same list.
      std::optional<std::uint64_t> scope_id = store_scope(std::move(scope));
      for (const ResolvedPermission& permission : permissions) {
        add_records(grants_.allowed, permission, permission.record->allowed_commands,
                    window_pattern, scope_id);
        add_records(grants_.denied, permission, permission.record->denied_commands, window_pattern,
                    scope_id);
      }
    }
  }

  // Callable only on an rvalue, because it empties the builder.
  PermissionGrants finish() && { return std::move(grants_); }

 private:
  void expand(PermissionReference reference, std::vector<ResolvedPermission>& out,
              int nesting) const {
    auto catalog_entry = catalogs_.find(reference.catalog_key);
    if (catalog_entry == catalogs_.end()) fail("unknown permission catalog", reference);
    const auto& [catalog_key, catalog] = *catalog_entry;

    // A permission is preferred to a set of the same name. One reached through two members is
    // pushed twice and yields two equal records.
    if (auto permission = catalog.permissions.find(reference.identifier);
        permission != catalog.permissions.end()) {
      out.push_back({catalog_key, &permission->second});
      return;
    }
    const PermissionSetRecord* set = nullptr;
    if (reference.identifier == kDefaultSetIdentifier && catalog.default_set) {
      set = &*catalog.default_set;
    } else if (auto found = catalog.permission_sets.find(reference.identifier);
               found != catalog.permission_sets.end()) {
      set = &found->second;
    }
    if (set == nullptr) fail("unknown permission", reference);
    // The picked identifier starts at 0 and each set adds 1, so a set met at level 8 throws, while
    // a plain permission at that level has already returned.
    if (nesting == kMaxSetNesting) fail("permission sets nested too deeply at", reference);
    for (const std::string& member : set->members) {
      expand(parse_member(member, catalog_key), out, nesting + 1);
    }
  }

  [[noreturn]] static void fail(std::string_view what, PermissionReference reference) {
    throw std::logic_error(
        fmt::format("{} {}:{}", what, reference.catalog_key, reference.identifier));
  }

  // A permission that names no command speaks for its whole component: its
  // entries join the component's scope, which exists even when they are none.
  void add_component_scope(const ResolvedPermission& permission) {
    // An existing scope is kept and extended, so entries from different picks add up. The window
    // pattern plays no part here: the scope belongs to the component, whichever window brought it
    // in.
    GrantScope& scope =
        grants_.scopes_by_component.try_emplace(std::string(component_name(permission.catalog_key)))
            .first->second;
    append(scope.allow, permission.record->allowed_scope);
    append(scope.deny, permission.record->denied_scope);
  }

  std::optional<std::uint64_t> store_scope(GrantScope scope) {
    // Without entries no id is used up, and the records carry an empty scope_id.
    if (scope.allow.empty() && scope.deny.empty()) return std::nullopt;
    std::uint64_t id = next_scope_id_++;
    grants_.scopes_by_id.emplace(id, std::move(scope));
    return id;
  }

  static void add_records(GrantTable& table, const ResolvedPermission& permission,
                          const std::vector<std::string>& commands, std::string_view window_pattern,
                          std::optional<std::uint64_t> scope_id) {
    for (const std::string& command : commands) {
      // The key is created only when a record is about to be added, which keeps the rule that no
      // key is stored without one.
      table[grant_key(permission.catalog_key, command)].push_back(
          CommandGrant{.windows = {std::string(window_pattern)}, .scope_id = scope_id});
    }
  }

  const CatalogTable& catalogs_;
  PermissionGrants grants_;
  std::uint64_t next_scope_id_ = 1;
};

}  // namespace

PermissionGrants build_permission_grants(const CatalogTable& catalogs) {
  GrantBuilder builder(catalogs);
  // One builder runs over all selections, so scope ids stay unique across windows and records for
  // the same command collect under one key.
  for (const WindowGrantSelection& selection : window_grant_selections()) {
    for (const CatalogPick& pick : selection.picks) builder.grant(selection.window_pattern, pick);
  }
  return std::move(builder).finish();
}

}  // namespace tx::appcontext
