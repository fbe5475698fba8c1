// The resolved command grants: for every command key, which windows may
// invoke it from which content, and which stored scope a shell command gets.
// Built once from the catalogs at start-up; the permission check reads it for
// every IPC invocation.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appcontext/permission_catalog.h"

namespace tx::appcontext {

// Where the invoking page comes from: the application's own interface content
// or a page loaded from a remote address.
enum class InvocationOrigin { Local, Remote };

class GrantOrigin {
 public:
  static GrantOrigin local() { return GrantOrigin(std::nullopt); }
  static GrantOrigin remote(std::string url_pattern) { return GrantOrigin(std::move(url_pattern)); }

  bool is_local() const { return !remote_url_pattern_; }
  // Empty for a local origin. A glob pattern over the whole page URL.
  std::string_view url_pattern() const {
    return remote_url_pattern_ ? std::string_view(*remote_url_pattern_) : std::string_view();
  }

  bool admits(InvocationOrigin origin, std::string_view page_url) const;

  friend bool operator==(const GrantOrigin&, const GrantOrigin&) = default;

 private:
  explicit GrantOrigin(std::optional<std::string> remote_url_pattern)
      : remote_url_pattern_(std::move(remote_url_pattern)) {}

  std::optional<std::string> remote_url_pattern_;
};

struct CommandGrant {
  GrantOrigin origin = GrantOrigin::local();
  // Glob patterns over the whole label; a record admits a caller whose window
  // or webview label matches one of them.
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  // Key into PermissionGrants::scopes_by_id.
  std::optional<std::uint64_t> scope_id;

  friend bool operator==(const CommandGrant&, const CommandGrant&) = default;
};

struct GrantScope {
  ScopeEntries allow;
  ScopeEntries deny;

  friend bool operator==(const GrantScope&, const GrantScope&) = default;
};

// Command key to its alternative records; a key is never stored without one.
using GrantTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct PermissionGrants {
  GrantTable allowed;
  GrantTable denied;
  std::map<std::uint64_t, GrantScope> scopes_by_id;
  std::map<std::string, GrantScope, std::less<>> scopes_by_component;
  // Off would let the program's own commands (keys without the "plugin:"
  // prefix) bypass the table.
  bool checks_own_commands = true;

  // Whether an invocation of command_key ("copy_items_v2",
  // "plugin:window|set_size") from the given window and webview may run.
  // Keys and labels compare exactly, case included. Does not allocate.
  bool admits(std::string_view command_key, std::string_view window_label,
              std::string_view webview_label, InvocationOrigin origin,
              std::string_view page_url = {}) const;
};

// Expands what each kind of window is given ("main", "player", "viewer-*")
// over the catalogs. Throws std::logic_error if a granted permission or set
// member names nothing in the catalogs.
PermissionGrants build_permission_grants(const CatalogTable& catalogs);

}  // namespace tx::appcontext
