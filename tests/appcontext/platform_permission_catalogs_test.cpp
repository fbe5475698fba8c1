/*
 * Checks the stored permission catalogs themselves, before any selection is made from them. The
 * first tests cover the table's key order, the entry counts and the default sets, whose members
 * may point into other catalogs. Later ones tie a permission's identifier to the commands it
 * allows or denies, list where the dialog and file system catalogs depart from that rule, and
 * follow scope entries and permission sets down to their directories. Results of find are used
 * unchecked, so the identifiers named in the tests have to exist.
 */
#include "appcontext/platform_permission_catalogs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "appcontext/built_permission_context.h"

namespace tx::appcontext {
namespace {

using testing::built_catalog;
using testing::built_permission_context;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Returns the paths in stored order, which the callers compare. An entry is expected to have
// "path" as its sole member: a second member fails the size check but the path is still collected,
// while a missing "path" makes at() throw.
std::vector<std::string> path_values(const ScopeEntries& entries) {
  std::vector<std::string> paths;
  for (const ScopeEntry& entry : entries) {
    EXPECT_EQ(entry.size(), 1u) << entry.dump();
    paths.push_back(entry.at("path").get<std::string>());
  }
  return paths;
}

TEST(CatalogTable, HoldsTheProgramsCatalogFirstThenTheShellComponents) {
  std::vector<std::string> keys;
  for (const auto& [key, catalog] : built_permission_context().catalogs) keys.push_back(key);
  // This is plain byte order: the underscore sorts before lower-case letters, which puts
  // "__app-acl__" first, and "core" comes before the longer names that begin with it.
  EXPECT_THAT(
      keys, ElementsAre("__app-acl__", "core", "core:app", "core:event", "core:image", "core:menu",
                        "core:path", "core:resources", "core:tray", "core:webview", "core:window",
                        "dialog", "fs", "process", "shell", "updater"));
}

TEST(PlatformCatalogs, HaveTheirPermissionSetAndDefaultMemberCounts) {
  struct Expected {
    std::string_view key;
    size_t permissions;
    size_t sets;
    size_t default_members;
  };
  // The program's own catalog, "__app-acl__", is left out. Where permissions come in allow and
  // deny pairs the count is double the commands, so core:window has 152 for 76. "core" has no
  // permissions of its own, just nine default members that lead to the core components.
  constexpr Expected kExpected[] = {
      {"core", 0, 0, 9},           {"core:app", 28, 0, 7},   {"core:event", 8, 0, 4},
      {"core:image", 10, 0, 5},    {"core:menu", 44, 0, 22}, {"core:path", 16, 0, 8},
      {"core:resources", 2, 0, 1}, {"core:tray", 22, 0, 11}, {"core:webview", 36, 0, 4},
      {"core:window", 152, 0, 26}, {"dialog", 10, 0, 3},     {"fs", 140, 151, 3},
      {"process", 4, 0, 2},        {"shell", 10, 0, 1},      {"updater", 8, 0, 4},
  };
  size_t permissions = 0;
  size_t sets = 0;
  for (const Expected& expected : kExpected) {
    SCOPED_TRACE(expected.key);
    const PermissionCatalog& catalog = built_catalog(expected.key);
    EXPECT_EQ(catalog.permissions.size(), expected.permissions);
    EXPECT_EQ(catalog.permission_sets.size(), expected.sets);
    ASSERT_TRUE(catalog.default_set.has_value());
    EXPECT_EQ(catalog.default_set->identifier, "default");
    EXPECT_EQ(catalog.default_set->description, "");
    EXPECT_EQ(catalog.default_set->members.size(), expected.default_members);
    EXPECT_FALSE(catalog.scope_schema.has_value());
    permissions += catalog.permissions.size();
    sets += catalog.permission_sets.size();
  }
  EXPECT_EQ(permissions, 490u);
  EXPECT_EQ(sets, 151u);
}

TEST(PlatformCatalogs, DefaultSetsListTheirMembersInStoredOrder) {
  // The order is the stored one and not alphabetical, so sorting the members would fail this test.
  EXPECT_THAT(built_catalog("core").default_set->members,
              ElementsAre("core:path:default", "core:event:default", "core:window:default",
                          "core:webview:default", "core:app:default", "core:image:default",
                          "core:resources:default", "core:menu:default", "core:tray:default"));
  EXPECT_THAT(built_catalog("core:event").default_set->members,
              ElementsAre("allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"));
  EXPECT_THAT(built_catalog("dialog").default_set->members,
              ElementsAre("allow-message", "allow-save", "allow-open"));
  EXPECT_THAT(
      built_catalog("fs").default_set->members,
      ElementsAre("create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"));
  const auto& window = built_catalog("core:window").default_set->members;
  EXPECT_EQ(window.front(), "allow-get-all-windows");
  EXPECT_EQ(window.back(), "allow-internal-toggle-maximize");
  const auto& app = built_catalog("core:app").default_set->members;
  EXPECT_EQ(app[0], "allow-version");
  EXPECT_EQ(app[1], "allow-name");
  EXPECT_EQ(app[3], "allow-identifier");
}

// Every default member must name something, or expanding a selection would
// fail at start-up.
TEST(PlatformCatalogs, DefaultMembersNameEntriesOfTheirCatalogs) {
  for (const auto& [key, catalog] : built_permission_context().catalogs) {
    if (!catalog.default_set) continue;
    for (const std::string& member : catalog.default_set->members) {
      // A member with a colon is split at the last one, since catalog keys can contain colons too:
      // "core:path:default" gives catalog "core:path" and identifier "default". Without a colon,
      // as in "allow-listen", the member belongs to the catalog being checked.
      size_t colon = member.rfind(':');
      const PermissionCatalog& owner =
          colon == std::string::npos ? catalog : built_catalog(member.substr(0, colon));
      std::string identifier = colon == std::string::npos ? member : member.substr(colon + 1);
      // "default" needs its own test because the default set is stored apart from the named sets.
      // Only one step is followed, which is enough: the set reached by "core:path:default" is
      // checked when the loop comes to core:path.
      EXPECT_TRUE(owner.permissions.contains(identifier) ||
                  owner.permission_sets.contains(identifier) ||
                  (identifier == "default" && owner.default_set))
          << key << " -> " << member;
    }
  }
}

TEST(PlatformCatalogs, SingleCommandCatalogsFollowTheNamingRule) {
  struct Expected {
    std::string_view key;
    size_t commands;
  };
  // The counts are half the permission counts above, such as 14 for the 28 of core:app, as each
  // command has an allow and a deny entry. dialog and fs are absent because they break the rule
  // and have tests of their own.
  constexpr Expected kSingleCommandCatalogs[] = {
      {"core:app", 14},    {"core:event", 4},     {"core:image", 5}, {"core:menu", 22},
      {"core:path", 8},    {"core:resources", 1}, {"core:tray", 11}, {"core:webview", 18},
      {"core:window", 76}, {"process", 2},        {"shell", 5},      {"updater", 4},
  };
  for (const Expected& expected : kSingleCommandCatalogs) {
    SCOPED_TRACE(expected.key);
    std::set<std::string> commands;
    for (const auto& [identifier, record] : built_catalog(expected.key).permissions) {
      EXPECT_FALSE(record.allowed_scope || record.denied_scope);
      // Whatever does not start with "allow-" is taken as a deny entry. An identifier with some
      // other prefix still fails, since the name rebuilt below then starts with "deny-".
      bool allows = identifier.starts_with("allow-");
      const auto& named = allows ? record.allowed_commands : record.denied_commands;
      const auto& other = allows ? record.denied_commands : record.allowed_commands;
      ASSERT_EQ(named.size(), 1u) << identifier;
      EXPECT_THAT(other, IsEmpty());
      // Commands use underscores and identifiers use hyphens, so stdin_write has to appear as
      // "allow-stdin-write" or "deny-stdin-write".
      std::string expected_identifier = (allows ? "allow-" : "deny-") + named[0];
      std::ranges::replace(expected_identifier, '_', '-');
      EXPECT_EQ(identifier, expected_identifier);
      commands.insert(named[0]);
    }
    EXPECT_EQ(commands.size(), expected.commands);
  }
  std::set<std::string> shell_commands;
  for (const auto& [identifier, record] : built_catalog("shell").permissions) {
    if (!record.allowed_commands.empty()) shell_commands.insert(record.allowed_commands[0]);
  }
  EXPECT_THAT(shell_commands, ElementsAre("execute", "kill", "open", "spawn", "stdin_write"));
}

TEST(PlatformCatalogs, DialogAskAndConfirmStandForMessage) {
  const auto& permissions = built_catalog("dialog").permissions;
  for (std::string_view name : {"allow-ask", "allow-confirm", "allow-message"}) {
    EXPECT_THAT(permissions.find(name)->second.allowed_commands, ElementsAre("message")) << name;
  }
  for (std::string_view name : {"deny-ask", "deny-confirm", "deny-message"}) {
    EXPECT_THAT(permissions.find(name)->second.denied_commands, ElementsAre("message")) << name;
  }
}

TEST(FsCatalog, CommandPermissionsWithTheirExceptions) {
  const auto& permissions = built_catalog("fs").permissions;
  EXPECT_THAT(permissions.find("allow-read-text-file-lines")->second.allowed_commands,
              ElementsAre("read_text_file_lines", "read_text_file_lines_next"));
  // The allow entry brings in open and write besides the named command, while the deny entry below
  // lists the named command alone; the pair is not symmetrical.
  EXPECT_THAT(permissions.find("allow-write-file")->second.allowed_commands,
              ElementsAre("write_file", "open", "write"));
  EXPECT_THAT(permissions.find("allow-read-dir")->second.allowed_commands, ElementsAre("read_dir"));
  EXPECT_THAT(permissions.find("deny-write-file")->second.denied_commands,
              ElementsAre("write_file"));
  // "scope-app-index" is listed among the commands here, which fits the key
  // "plugin:fs|scope-app-index" in the grant table. A permission of the same name also exists and
  // carries the directories.
  EXPECT_THAT(permissions.find("create-app-specific-dirs")->second.allowed_commands,
              ElementsAre("mkdir", "scope-app-index"));
  EXPECT_THAT(permissions.find("read-app-specific-dirs-recursive")->second.allowed_commands,
              ElementsAre("read_dir", "read_file", "read_text_file", "read_text_file_lines",
                          "read_text_file_lines_next", "exists", "scope-app-recursive"));
  for (std::string_view group :
       {"read-all", "read-dirs", "read-files", "read-meta", "write-all", "write-files"}) {
    EXPECT_GT(permissions.find(group)->second.allowed_commands.size(), 1u) << group;
  }
  for (std::string_view empty : {"scope", "deny-webview-data-linux", "deny-webview-data-windows"}) {
    EXPECT_EQ(permissions.find(empty)->second, PermissionRecord{.identifier = std::string(empty)});
  }
}

TEST(FsCatalog, OnlyScopePermissionsCarryAllowedEntries) {
  size_t scoped = 0;
  for (const auto& [key, catalog] : built_permission_context().catalogs) {
    for (const auto& [identifier, record] : catalog.permissions) {
      EXPECT_FALSE(record.denied_scope.has_value()) << key << ":" << identifier;
      // The hyphen matters: the permission named "scope" is not counted and must have no allowed
      // scope.
      bool is_scope_permission = key == "fs" && identifier.starts_with("scope-");
      EXPECT_EQ(record.allowed_scope.has_value(), is_scope_permission) << key << ":" << identifier;
      if (is_scope_permission) {
        ++scoped;
        EXPECT_THAT(record.allowed_commands, IsEmpty());
        EXPECT_THAT(record.denied_commands, IsEmpty());
      }
    }
  }
  // The 72 single-directory scopes counted in the next test and the three of the app group: 72 + 3
  // = 75.
  EXPECT_EQ(scoped, 75u);
}

TEST(FsCatalog, ScopePermissionsReachTheirDirectories) {
  const auto& permissions = built_catalog("fs").permissions;
  auto paths = [&](std::string_view identifier) {
    return path_values(*permissions.find(identifier)->second.allowed_scope);
  };
  EXPECT_THAT(paths("scope-home-index"), ElementsAre("$HOME"));
  EXPECT_THAT(paths("scope-home"), ElementsAre("$HOME", "$HOME/*"));
  EXPECT_THAT(paths("scope-applocaldata-recursive"),
              ElementsAre("$APPLOCALDATA", "$APPLOCALDATA/**"));
  EXPECT_THAT(paths("scope-app-index"),
              ElementsAre("$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"));
  EXPECT_THAT(
      paths("scope-app-recursive"),
      ElementsAre("$APPCONFIG", "$APPCONFIG/**", "$APPDATA", "$APPDATA/**", "$APPLOCALDATA",
                  "$APPLOCALDATA/**", "$APPCACHE", "$APPCACHE/**", "$APPLOG", "$APPLOG/**"));
  EXPECT_EQ(paths("scope-app").size(), 10u);

  size_t single_directory_scopes = 0;
  for (const auto& [identifier, record] : permissions) {
    // A bare prefix test for "scope-app" would also catch "scope-applocaldata-recursive", which is
    // a single-directory scope, so the group needs the exact name or a following hyphen.
    bool app_group = identifier == "scope-app" || identifier.starts_with("scope-app-");
    if (!identifier.starts_with("scope-") || app_group) continue;
    ++single_directory_scopes;
    EXPECT_EQ(record.allowed_scope->size(), identifier.ends_with("-index") ? 1u : 2u) << identifier;
  }
  EXPECT_EQ(single_directory_scopes, 72u);
}

TEST(FsCatalog, SetsPairACommandGroupWithADirectoryScope) {
  const auto& sets = built_catalog("fs").permission_sets;
  EXPECT_EQ(sets.begin()->first, "allow-app-meta");
  EXPECT_EQ(std::prev(sets.end())->first, "deny-default");
  // In these examples the set's name tells the pair: "meta" takes read-meta, "read" takes read-all
  // and "write" takes write-all, while "-recursive" carries over to the scope.
  EXPECT_THAT(sets.find("allow-app-meta")->second.members,
              ElementsAre("read-meta", "scope-app-index"));
  EXPECT_THAT(sets.find("allow-video-write-recursive")->second.members,
              ElementsAre("write-all", "scope-video-recursive"));
  EXPECT_THAT(sets.find("allow-desktop-read")->second.members,
              ElementsAre("read-all", "scope-desktop"));
  EXPECT_THAT(sets.find("deny-default")->second.members,
              ElementsAre("deny-webview-data-linux", "deny-webview-data-windows"));
  const auto& permissions = built_catalog("fs").permissions;
  for (const auto& [identifier, set] : sets) {
    EXPECT_EQ(set.description, "");
    ASSERT_EQ(set.members.size(), 2u) << identifier;
    for (const std::string& member : set.members) {
      // Both members must be plain permissions and not further sets, so expanding one of these
      // sets ends after a single step.
      EXPECT_TRUE(permissions.contains(member)) << identifier << " -> " << member;
    }
  }
}

}  // namespace
}  // namespace tx::appcontext
