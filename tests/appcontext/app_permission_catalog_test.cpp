/*
 * Checks the application's permission catalog against the list of its command names. Each command
 * yields one allow and one deny record through a fixed renaming, and two more records group
 * commands by window. The numbers depend on each other: 243 commands make 486 records, and the two
 * groups bring them to 488, so adding a command changes several literals. The tests read one
 * catalog, found by its key in a context that is built once.
 */
#include "appcontext/app_permission_catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "appcontext/built_permission_context.h"

namespace tx::appcontext {
namespace {

using testing::built_catalog;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The reference stays valid for the whole run, because the context behind it is a function-local
// static.
const PermissionCatalog& app_catalog() { return built_catalog(kAppCatalogKey); }

// Keeps the container's own iteration order and sorts nothing, so the order test sees what a
// caller walking the catalog would see.
std::vector<std::string> identifiers_in_order() {
  std::vector<std::string> identifiers;
  for (const auto& [key, record] : app_catalog().permissions) identifiers.push_back(key);
  return identifiers;
}

TEST(AppCommandNames, AreTheStrictlyAscendingWellFormedCommandNames) {
  std::span<const std::string_view> names = app_command_names();
  ASSERT_EQ(names.size(), 243u);
  // Looks for a neighbouring pair whose left name is greater than or equal to the right one.
  // Finding none proves strict order, and with it that no name occurs twice.
  EXPECT_TRUE(std::ranges::adjacent_find(names, std::greater_equal<>()) == names.end());
  for (std::string_view name : names) {
    EXPECT_GE(name.size(), 9u) << name;
    EXPECT_LE(name.size(), 36u) << name;
    // Names contain no "-", so replacing "_" by "-" for the identifiers cannot make two commands
    // collide.
    EXPECT_TRUE(std::ranges::all_of(name, [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    })) << name;
  }
}

TEST(AppPermissionCatalog, HoldsAPairPerCommandAndTwoGroupsButNoSets) {
  const PermissionCatalog& catalog = app_catalog();
  EXPECT_EQ(catalog.permissions.size(), 488u);
  EXPECT_FALSE(catalog.default_set.has_value());
  EXPECT_THAT(catalog.permission_sets, IsEmpty());
  EXPECT_FALSE(catalog.scope_schema.has_value());

  for (std::string_view command : app_command_names()) {
    // For copy_items_v2 this gives "allow-copy-items-v2"; cutting the six characters of "allow-"
    // then leads to "deny-copy-items-v2".
    std::string allow = "allow-" + std::string(command);
    std::ranges::replace(allow, '_', '-');
    std::string deny = "deny-" + allow.substr(6);
    ASSERT_TRUE(catalog.permissions.contains(allow)) << allow;
    ASSERT_TRUE(catalog.permissions.contains(deny)) << deny;
    // The fields not named here take their defaults, so an allow record must list no denied
    // command, and the deny record below no allowed one.
    EXPECT_EQ(catalog.permissions.find(allow)->second,
              (PermissionRecord{.identifier = allow, .allowed_commands = {std::string(command)}}));
    EXPECT_EQ(catalog.permissions.find(deny)->second,
              (PermissionRecord{.identifier = deny, .denied_commands = {std::string(command)}}));
    // Names of 9 to 36 characters plus the six of "allow-" make 15 to 42, which lies within these
    // bounds.
    EXPECT_GE(allow.size(), 14u);
    EXPECT_LE(allow.size(), 42u);
  }
}

TEST(AppPermissionCatalog, NamingKeepsLettersAndDigits) {
  const auto& permissions = app_catalog().permissions;
  struct Case {
    std::string_view identifier;
    std::string_view allowed;
    std::string_view denied;
  };
  // An empty text in a row stands for an empty list, as a per-command record fills just one side.
  // Digits stay attached to their word: "zip64" gets no extra separator.
  for (const Case& c : {Case{"allow-copy-items-v2", "copy_items_v2", ""},
                        Case{"deny-copy-items-v2", "", "copy_items_v2"},
                        Case{"allow-debug-create-zip64", "debug_create_zip64", ""},
                        Case{"deny-debug-create-zip64", "", "debug_create_zip64"},
                        Case{"allow-copy-items", "copy_items", ""}}) {
    auto found = permissions.find(c.identifier);
    ASSERT_NE(found, permissions.end()) << c.identifier;
    EXPECT_EQ(found->second.allowed_commands,
              c.allowed.empty() ? std::vector<std::string>{}
                                : std::vector<std::string>{std::string(c.allowed)});
    EXPECT_EQ(found->second.denied_commands, c.denied.empty()
                                                 ? std::vector<std::string>{}
                                                 : std::vector<std::string>{std::string(c.denied)});
  }
  // Lookup is exact: the underscore spelling, a capital letter and a command that does not exist
  // all miss.
  EXPECT_FALSE(permissions.contains("allow-copy_items"));
  EXPECT_FALSE(permissions.contains("Allow-copy-items"));
  EXPECT_FALSE(permissions.contains("allow-copy-items-v3"));
}

TEST(AppPermissionCatalog, IteratesInByteOrderOfIdentifiers) {
  std::vector<std::string> ids = identifiers_in_order();
  // For an identifier that is absent this returns ids.size(), one past the last index.
  auto position = [&](std::string_view id) { return std::ranges::find(ids, id) - ids.begin(); };
  EXPECT_EQ(ids.front(), "allow-abandon-app-close");
  EXPECT_EQ(ids.back(), "viewer-commands");
  // The allow records come first, then the deny records, then the two groups, so the last of one
  // block directly precedes the first of the next.
  EXPECT_EQ(position("deny-abandon-app-close"), position("allow-write-binary-file") + 1);
  EXPECT_EQ(position("main-commands"), position("deny-write-binary-file") + 1);
  // After the common "allow-copy-item" comes "-" in one and "s" in the other, and "-" is the
  // smaller byte. In the next line the shorter text is a prefix of the longer and therefore comes
  // first.
  EXPECT_LT(position("allow-copy-item-as-v2"), position("allow-copy-items"));
  EXPECT_LT(position("allow-copy-items"), position("allow-copy-items-v2"));

  for (size_t i = 0; i < ids.size(); ++i) {
    bool per_command = ids[i].starts_with("allow-") || ids[i].starts_with("deny-");
    // Two records for each of 243 commands fill the indexes 0 to 485; the groups hold 486 and 487.
    EXPECT_EQ(per_command, i < 486) << ids[i];
  }
}

TEST(AppPermissionCatalog, GroupedPermissionsSplitTheCommandsByWindow) {
  const auto& permissions = app_catalog().permissions;
  const PermissionRecord& main = permissions.find(kMainCommandsIdentifier)->second;
  const PermissionRecord& viewer = permissions.find(kViewerCommandsIdentifier)->second;
  EXPECT_THAT(main.denied_commands, IsEmpty());
  EXPECT_THAT(viewer.denied_commands, IsEmpty());
  EXPECT_FALSE(main.allowed_scope || main.denied_scope || viewer.allowed_scope ||
               viewer.denied_scope);

  // ElementsAre compares in the stored order, which is not alphabetical here.
  EXPECT_THAT(viewer.allowed_commands,
              ElementsAre("viewer_read_request", "viewer_save_image_copy", "load_settings",
                          "save_settings", "viewer_window_action", "viewer_player_message"));

  std::set<std::string> in_main(main.allowed_commands.begin(), main.allowed_commands.end());
  // The set drops duplicates, so equal sizes for set and list show that the list has none.
  EXPECT_EQ(in_main.size(), 238u);
  EXPECT_EQ(main.allowed_commands.size(), 238u);
  std::set<std::string> left_out;
  for (std::string_view command : app_command_names()) {
    if (!in_main.contains(std::string(command))) left_out.emplace(command);
  }
  // 243 minus 238 leaves five: four that the viewer group allows and one,
  // update_player_windows_media_controls, that neither group allows.
  EXPECT_THAT(left_out,
              ElementsAre("update_player_windows_media_controls", "viewer_player_message",
                          "viewer_read_request", "viewer_save_image_copy", "viewer_window_action"));
  EXPECT_TRUE(in_main.contains("debug_create_long_path"));
  EXPECT_TRUE(in_main.contains("debug_create_zip64"));

  std::vector<std::string> in_both;
  for (const std::string& command : viewer.allowed_commands) {
    if (in_main.contains(command)) in_both.push_back(command);
  }
  // Two shared commands make 238 + 6 - 2 = 242 distinct ones, which is all commands but the one in
  // neither group.
  EXPECT_THAT(in_both, ElementsAre("load_settings", "save_settings"));
}

}  // namespace
}  // namespace tx::appcontext
