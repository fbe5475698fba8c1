/*
 * Checks the grant table that the build step makes from the permission catalogs, down to the
 * number and order of its records. Each key maps to a list of allow records, and the helpers pick
 * these by the window pattern they carry, which reduces the table to sets of keys or counts that
 * can be compared with full expected lists. The launch scopes are reached through ids stored in
 * the records. The last test builds from damaged catalogs, apart from the shared table.
 */
#include "appcontext/permission_grants.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include "appcontext/app_permission_catalog.h"
#include "appcontext/built_permission_context.h"

namespace tx::appcontext {
namespace {

using testing::built_permission_context;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const PermissionGrants& grants() { return built_permission_context().grants; }

// Compares the pattern as text and does no matching, so callers pass "viewer-*" and not a label
// like "viewer-1", which would count zero. Only the first pattern is read; the first test below
// asserts that each record has exactly one, which makes windows[0] valid.
size_t records_for(const std::vector<CommandGrant>& records, std::string_view window) {
  return std::ranges::count_if(
      records, [&](const CommandGrant& grant) { return grant.windows[0] == window; });
}

std::set<std::string> keys_granted_to(std::string_view window) {
  std::set<std::string> keys;
  for (const auto& [key, records] : grants().allowed) {
    if (records_for(records, window) > 0) keys.insert(key);
  }
  return keys;
}

TEST(PermissionGrants, EveryRecordIsLocalForOneWindowPattern) {
  EXPECT_THAT(grants().denied, IsEmpty());
  EXPECT_TRUE(grants().checks_own_commands);
  for (const auto& [key, records] : grants().allowed) {
    ASSERT_FALSE(records.empty()) << key;
    for (const CommandGrant& grant : records) {
      EXPECT_TRUE(grant.origin.is_local()) << key;
      // This has to be an ASSERT, since the next line reads windows[0] and would be out of bounds
      // on an empty list.
      ASSERT_EQ(grant.windows.size(), 1u) << key;
      EXPECT_THAT(grant.windows[0], ::testing::AnyOf("main", "player", "viewer-*")) << key;
      EXPECT_THAT(grant.webviews, IsEmpty()) << key;
      bool launches = key == "plugin:shell|execute" || key == "plugin:shell|spawn";
      // The two launching commands must have a scope id and every other key must have none, so one
      // comparison covers both directions.
      EXPECT_EQ(grant.scope_id.has_value(), launches) << key;
    }
  }
}

TEST(PermissionGrants, RecordsOfAKeyStandInWindowOrderMainPlayerViewer) {
  auto windows_of = [](std::string_view key) {
    std::vector<std::string> windows;
    // The result of find is used unchecked, so a key passed here has to be in the table.
    for (const CommandGrant& grant : grants().allowed.find(key)->second) {
      windows.push_back(grant.windows[0]);
    }
    return windows;
  };
  // "main" stands twice because two selected items lead to this command. The repeats are kept and
  // lie side by side, before the player and viewer records.
  EXPECT_THAT(windows_of("plugin:window|outer_size"),
              ElementsAre("main", "main", "player", "viewer-*"));
  EXPECT_THAT(windows_of("plugin:window|is_maximized"),
              ElementsAre("main", "main", "main", "viewer-*"));
  EXPECT_THAT(windows_of("plugin:event|listen"), ElementsAre("main", "player", "viewer-*"));
  EXPECT_THAT(windows_of("load_settings"), ElementsAre("main", "viewer-*"));
  EXPECT_THAT(windows_of("player_send_window_intent"), ElementsAre("main", "player"));
  EXPECT_THAT(windows_of("viewer_read_request"), ElementsAre("viewer-*"));
}

TEST(PermissionGrants, MainWindowHoldsEveryOwnCommandButTheFourViewerOnes) {
  std::set<std::string> expected;
  for (std::string_view command : app_command_names()) {
    // Drops names starting with "viewer_" except two that belong to the main window. The four left
    // out are viewer_read_request, viewer_player_message, viewer_save_image_copy and
    // viewer_window_action, which the viewer pattern holds.
    if (!command.starts_with("viewer_") || command == "viewer_get_request" ||
        command == "viewer_read_reply") {
      expected.emplace(command);
    }
  }
  ASSERT_EQ(expected.size(), 239u);
  std::set<std::string> own;
  for (const std::string& key : keys_granted_to("main")) {
    if (!key.starts_with("plugin:")) own.insert(key);
  }
  EXPECT_EQ(own, expected);
  for (const std::string& command : own) {
    EXPECT_EQ(records_for(grants().allowed.find(command)->second, "main"), 1u) << command;
  }
}

TEST(PermissionGrants, MainWindowHoldsTheSelectedShellCommands) {
  // The component here is the short name used in keys: "window" with "close" becomes
  // "plugin:window|close", though its catalog is stored as "core:window". A plugin command newly
  // selected for a window has to be added here and raises the counts below.
  const std::map<std::string_view, std::vector<std::string_view>> kExpected = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "shell_version", "version"}},
      {"dialog", {"message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"fs",
       {"copy_file", "exists", "mkdir", "read", "read_dir", "read_file", "read_text_file",
        "read_text_file_lines", "read_text_file_lines_next", "remove", "rename", "scope-app-index",
        "scope-app-recursive", "write"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"process", {"exit", "restart"}},
      {"resources", {"close"}},
      {"shell", {"execute", "open", "spawn"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"}},
      {"updater", {"check"}},
      {"webview",
       {"create_webview_window", "get_all_webviews", "internal_toggle_devtools", "webview_position",
        "webview_size"}},
      {"window",
       {"available_monitors",
        "center",
        "close",
        "current_monitor",
        "cursor_position",
        "destroy",
        "get_all_windows",
        "hide",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "maximize",
        "minimize",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "set_always_on_top",
        "set_focus",
        "set_fullscreen",
        "set_min_size",
        "set_position",
        "set_resizable",
        "set_shadow",
        "set_size",
        "set_title",
        "show",
        "start_dragging",
        "start_resize_dragging",
        "theme",
        "title",
        "unmaximize",
        "unminimize"}},
  };
  std::set<std::string> expected;
  for (const auto& [component, commands] : kExpected) {
    for (std::string_view command : commands) {
      expected.insert(fmt::format("plugin:{}|{}", component, command));
    }
  }
  ASSERT_EQ(expected.size(), 132u);

  std::set<std::string> shell_keys;
  size_t main_records = 0;
  for (const auto& [key, records] : grants().allowed) {
    if (!key.starts_with("plugin:")) continue;
    // Keys are gathered whatever window they are for, so the comparison also shows that no
    // secondary window holds a plugin key outside this list. The record count takes only those for
    // main.
    shell_keys.insert(key);
    main_records += records_for(records, "main");
  }
  EXPECT_EQ(shell_keys, expected);
  // Of the 132 keys, 26 have one extra record and two have two extra: 132 + 26 + 4 = 162.
  EXPECT_EQ(main_records, 162u);
}

// Commands reached through several selected items keep one record per item.
TEST(PermissionGrants, RepeatedSelectionsKeepOneRecordPerItem) {
  std::set<std::string> twice;
  std::set<std::string> thrice;
  for (const auto& [key, records] : grants().allowed) {
    size_t count = records_for(records, "main");
    if (count == 2) twice.insert(key);
    if (count == 3) thrice.insert(key);
    // Anything above three would land in neither set, so it is caught here.
    EXPECT_LE(count, 3u) << key;
  }
  EXPECT_THAT(thrice,
              ElementsAre("plugin:window|available_monitors", "plugin:window|is_maximized"));
  EXPECT_EQ(twice.size(), 26u);
  EXPECT_TRUE(twice.contains("plugin:fs|exists"));
  EXPECT_TRUE(twice.contains("plugin:fs|mkdir"));
  EXPECT_TRUE(twice.contains("plugin:window|get_all_windows"));
  EXPECT_TRUE(twice.contains("plugin:window|internal_toggle_maximize"));
  // set_size is granted to main through one item only, which makes it the counterexample.
  EXPECT_FALSE(twice.contains("plugin:window|set_size"));
}

TEST(PermissionGrants, SecondaryWindowsHoldExactlyTheirKeys) {
  EXPECT_THAT(keys_granted_to("viewer-*"),
              ElementsAre("load_settings", "plugin:app|version", "plugin:event|listen",
                          "plugin:event|unlisten", "plugin:window|current_monitor",
                          "plugin:window|inner_size", "plugin:window|is_focused",
                          "plugin:window|is_fullscreen", "plugin:window|is_maximized",
                          "plugin:window|outer_position", "plugin:window|outer_size",
                          "plugin:window|scale_factor", "save_settings", "viewer_player_message",
                          "viewer_read_request", "viewer_save_image_copy", "viewer_window_action"));
  EXPECT_THAT(
      keys_granted_to("player"),
      ElementsAre("player_send_window_intent", "plugin:event|listen", "plugin:event|unlisten",
                  "plugin:window|close", "plugin:window|current_monitor", "plugin:window|minimize",
                  "plugin:window|outer_position", "plugin:window|outer_size",
                  "plugin:window|scale_factor", "plugin:window|set_position",
                  "plugin:window|set_size", "plugin:window|start_dragging"));
  // The limit is an upper bound and not an equality because a key the window lacks counts zero.
  // Repeated records occur only for main.
  for (const auto& [key, records] : grants().allowed) {
    EXPECT_LE(records_for(records, "viewer-*"), 1u) << key;
    EXPECT_LE(records_for(records, "player"), 1u) << key;
  }
}

TEST(PermissionGrants, LaunchScopesNamePowershellThenGit) {
  const auto& allowed = grants().allowed;
  // The id is a key into scopes_by_id, so each launching command finds its own scope there:
  // execute uses 1 and spawn uses 2.
  EXPECT_EQ(allowed.find("plugin:shell|execute")->second.at(0).scope_id, 1u);
  EXPECT_EQ(allowed.find("plugin:shell|spawn")->second.at(0).scope_id, 2u);
  EXPECT_FALSE(allowed.find("plugin:shell|open")->second.at(0).scope_id.has_value());

  ASSERT_EQ(grants().scopes_by_id.size(), 2u);
  // Both ids lead to scopes with the same contents, kept as separate entries. at() throws on an
  // unknown id, which fails the test.
  for (std::uint64_t id : {1u, 2u}) {
    const GrantScope& scope = grants().scopes_by_id.at(id);
    ASSERT_EQ(scope.allow.size(), 2u);
    // Member order is part of the entry.
    EXPECT_EQ(scope.allow[0].dump(), R"({"args":true,"cmd":"powershell","name":"powershell"})");
    EXPECT_EQ(scope.allow[1].dump(), R"({"args":true,"cmd":"git","name":"git"})");
    EXPECT_THAT(scope.deny, IsEmpty());
  }
}

TEST(PermissionGrants, FileSystemComponentScopeIsTheOnlyOneAndEmpty) {
  const auto& by_component = grants().scopes_by_component;
  // The entry has to exist even though it holds nothing; a missing one would fail here.
  ASSERT_EQ(by_component.size(), 1u);
  EXPECT_EQ(by_component.begin()->first, "fs");
  EXPECT_EQ(by_component.begin()->second, GrantScope{});
}

// Some of these do exist in the catalogs, such as kill and stdin_write for the shell, so this
// shows that a catalog entry alone grants nothing until it is selected.
TEST(PermissionGrants, UnselectedShellCommandsHaveNoKey) {
  for (std::string_view key :
       {"plugin:fs|write_file", "plugin:fs|write_text_file", "plugin:fs|stat", "plugin:shell|kill",
        "plugin:shell|stdin_write", "plugin:updater|download_and_install",
        "plugin:updater|download", "plugin:webview|print", "plugin:window|set_icon"}) {
    EXPECT_FALSE(grants().allowed.contains(key)) << key;
  }
}

TEST(PermissionGrants, BuildingFailsWhenASelectedCatalogIsMissing) {
  // A local set of catalogs is damaged, so the shared context used by the other tests stays whole.
  CatalogTable catalogs = build_permission_catalogs();
  catalogs.erase("core:tray");
  EXPECT_THROW(build_permission_grants(catalogs), std::logic_error);

  // Starting again from whole catalogs makes the missing allow-spawn the sole cause of the second
  // failure. Here the catalog is present and just one selected permission is gone, which must also
  // stop the build.
  catalogs = build_permission_catalogs();
  catalogs.find("shell")->second.permissions.erase("allow-spawn");
  EXPECT_THROW(build_permission_grants(catalogs), std::logic_error);
}

}  // namespace
}  // namespace tx::appcontext
