// What each kind of window is given from the catalogs, before expansion.
// Only main-window content may drive the file system, start programs or open
// windows; the viewer and player windows get the few calls their pages need.
#pragma once

#include <span>
#include <string_view>

#include "appcontext/permission_catalog.h"

namespace tx::appcontext {

// Permissions or sets of one catalog, by identifier ("default" is the
// catalog's default set).
struct CatalogPick {
  std::string_view catalog_key;
  std::span<const std::string_view> identifiers;
  // Whether the program's launch entries (launch_scope_entries) come with
  // each of them.
  bool with_launch_scope = false;
};

struct WindowGrantSelection {
  std::string_view window_pattern;
  std::span<const CatalogPick> picks;
};

// Main, then player, then viewers: the order of the records under a key.
std::span<const WindowGrantSelection> window_grant_selections();

// The only programs the shell may start for the main window, with any
// arguments: powershell, then git.
ScopeEntries launch_scope_entries();

}  // namespace tx::appcontext
