/*
 * Builds the permission catalogs of the shell's components from constant name tables. Each
 * vocabulary row becomes one catalog with allow and deny permissions for its commands and a
 * default set made from its default commands alone. The umbrella catalog "core" holds no
 * permissions, only a default set that refers to the default sets of the built-in components. All
 * of them go into the caller's table, along with the file-system catalog, which has its own
 * builder.
 */
#include "appcontext/platform_permission_catalogs.h"

#include <iterator>
#include <span>
#include <string_view>

#include "appcontext/catalog_building.h"
#include "appcontext/permission_naming.h"

namespace tx::appcontext {
namespace {

using Names = std::span<const std::string_view>;

// An extra allow/deny pair named after something other than its command.
struct CommandAlias {
  // Shapes only the two identifiers. The records are built for the command below, so an alias
  // introduces no command key of its own.
  std::string_view name;
  std::string_view command;
};

// A component whose every permission governs a single command.
struct ComponentVocabulary {
  // Key of the catalog in the table. A "core:" prefix is dropped again when grant keys are made,
  // so commands of "core:window" are checked under "plugin:window|".
  std::string_view catalog_key;
  // Their allow permissions form the default set, in this order.
  Names default_commands;
  // These get permissions as well but stay out of the default set, so picking "default" does not
  // grant them.
  Names other_commands = {};
  std::span<const CommandAlias> aliases = {};
};

// clang-format off
constexpr std::string_view kAppDefault[] = {
    "version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
    "remove_listener",
};
// For example, "default" in "core:app" covers "version" but not "show", which needs "allow-show"
// to be granted.
constexpr std::string_view kAppOther[] = {
    "show", "hide", "default_window_icon", "set_theme", "data_store_identifiers",
    "remove_data_store", "set_dock_visibility",
};
// Written as the command is invoked; the identifier for "emit_to" becomes "allow-emit-to".
constexpr std::string_view kEventDefault[] = {"listen", "unlisten", "emit", "emit_to"};
// "new" also occurs in the menu and tray lists. That causes no clash, because identifiers are
// looked up per catalog and grant keys carry the component: "plugin:image|new" and
// "plugin:menu|new".
constexpr std::string_view kImageDefault[] = {"new", "from_bytes", "from_path", "rgba", "size"};
constexpr std::string_view kMenuDefault[] = {
    "new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
    "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
    "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp",
    "is_checked", "set_checked", "set_icon",
};
constexpr std::string_view kPathDefault[] = {
    "resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
    "is_absolute",
};
constexpr std::string_view kResourcesDefault[] = {"close"};
constexpr std::string_view kTrayDefault[] = {
    "new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
    "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click",
};
constexpr std::string_view kWebviewDefault[] = {
    "get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools",
};
constexpr std::string_view kWebviewOther[] = {
    "create_webview_window", "create_webview", "webview_close", "webview_show", "webview_hide",
    "set_webview_size", "set_webview_position", "set_webview_focus", "set_webview_zoom",
    "set_webview_auto_resize", "set_webview_background_color", "reparent",
    "clear_all_browsing_data", "print",
};
constexpr std::string_view kWindowDefault[] = {
    "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
    "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated",
    "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled",
    "title", "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors",
    "cursor_position", "theme", "is_always_on_top", "internal_toggle_maximize",
};
// A window granted only the default set of "core:window" may invoke "is_enabled" but not
// "set_enabled", which is listed here.
constexpr std::string_view kWindowOther[] = {
    "center", "close", "destroy", "hide", "maximize", "minimize", "set_always_on_top", "set_focus",
    "set_fullscreen", "set_min_size", "set_position", "set_resizable", "set_shadow", "set_size",
    "set_title", "show", "start_dragging", "start_resize_dragging", "unmaximize", "unminimize",
    "create", "request_user_attention", "set_always_on_bottom", "set_background_color",
    "set_badge_count", "set_badge_label", "set_closable", "set_content_protected",
    "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible",
    "set_decorations", "set_effects", "set_enabled", "set_focusable", "set_icon",
    "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_minimizable",
    "set_overlay_icon", "set_progress_bar", "set_simple_fullscreen", "set_size_constraints",
    "set_skip_taskbar", "set_theme", "set_title_bar_style", "set_visible_on_all_workspaces",
    "toggle_maximize",
};
constexpr std::string_view kDialogDefault[] = {"message", "save", "open"};
// All three names govern the one command "message". Granting "deny-confirm" to a window therefore
// also refuses it what "allow-ask" and "allow-message" permit, since denied records are checked
// first.
constexpr CommandAlias kDialogAliases[] = {{"ask", "message"}, {"confirm", "message"}};
constexpr std::string_view kProcessDefault[] = {"exit", "restart"};
constexpr std::string_view kShellDefault[] = {"open"};
// Not reached through the default set of "shell", which holds only "allow-open".
constexpr std::string_view kShellOther[] = {"execute", "kill", "spawn", "stdin_write"};
constexpr std::string_view kUpdaterDefault[] = {
    "check", "download", "install", "download_and_install",
};
// clang-format on

// Also the order of the members of the "core" default set.
constexpr ComponentVocabulary kBuiltInComponents[] = {
    {"core:path", kPathDefault},
    {"core:event", kEventDefault},
    {"core:window", kWindowDefault, kWindowOther},
    {"core:webview", kWebviewDefault, kWebviewOther},
    {"core:app", kAppDefault, kAppOther},
    {"core:image", kImageDefault},
    {"core:resources", kResourcesDefault},
    {"core:menu", kMenuDefault},
    {"core:tray", kTrayDefault},
};

// These keys have no "core:" prefix and are not members of the "core" default set, so each catalog
// has to be picked under its own key. A row added here gets its catalog without further code.
constexpr ComponentVocabulary kRegisteredComponents[] = {
    {"dialog", kDialogDefault, {}, kDialogAliases},
    {"process", kProcessDefault},
    {"shell", kShellDefault, kShellOther},
    {"updater", kUpdaterDefault},
};

PermissionCatalog build_component_catalog(const ComponentVocabulary& component) {
  PermissionCatalog catalog;
  insert_command_pairs(catalog, component.default_commands);
  insert_command_pairs(catalog, component.other_commands);
  for (const CommandAlias& alias : component.aliases) {
    PermissionRecord allow = allow_permission(alias.command);
    // The record is first made for the real command and then renamed before insertion: alias "ask"
    // gives "allow-ask", which still allows "message".
    allow.identifier = allow_identifier(alias.name);
    insert_permission(catalog, std::move(allow));
    PermissionRecord deny = deny_permission(alias.command);
    deny.identifier = deny_identifier(alias.name);
    insert_permission(catalog, std::move(deny));
  }
  std::vector<std::string> members;
  // Only default commands become members, in table order; aliases and other commands are left out.
  // The members carry no catalog key, so they resolve within this catalog.
  for (std::string_view command : component.default_commands) {
    members.push_back(allow_identifier(command));
  }
  catalog.default_set = make_default_set(std::move(members));
  return catalog;
}

PermissionCatalog build_core_umbrella_catalog() {
  PermissionCatalog catalog;
  std::vector<std::string> members;
  for (const ComponentVocabulary& component : kBuiltInComponents) {
    // Gives full references such as "core:path:default". A bare "default" would name the
    // umbrella's own set and expand into itself until the nesting limit throws.
    members.push_back(std::string(component.catalog_key) + ":" +
                      std::string(kDefaultSetIdentifier));
  }
  catalog.default_set = make_default_set(std::move(members));
  return catalog;
}

}  // namespace

void add_platform_permission_catalogs(CatalogTable& table) {
  // An entry already under the same key is replaced, not merged, here and for the catalogs below.
  table.insert_or_assign("core", build_core_umbrella_catalog());
  for (const ComponentVocabulary& component : kBuiltInComponents) {
    table.insert_or_assign(std::string(component.catalog_key), build_component_catalog(component));
  }
  for (const ComponentVocabulary& component : kRegisteredComponents) {
    table.insert_or_assign(std::string(component.catalog_key), build_component_catalog(component));
  }
  // Like the registered components, "fs" is outside the "core" default set.
  table.insert_or_assign("fs", build_fs_permission_catalog());
}

}  // namespace tx::appcontext
