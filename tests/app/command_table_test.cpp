/*
 * Checks the table that pairs command names with their handlers against the permission catalog,
 * and then the lookup built on it. The first two tests walk command_table() for its names, its
 * kinds and the handler slot an entry fills. The others call find_command, which must return the
 * table's own entry for an exact name and nullptr for anything else.
 */
#include "app/command_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "appcontext/app_permission_catalog.h"

namespace tx::app {
using core::CommandKind;

namespace {

TEST(CommandTable, ServesEveryCatalogCommandButTheTwoDebugOnes) {
  std::set<std::string_view> served;
  for (const auto& entry : command_table()) served.insert(entry.name);
  std::set<std::string_view> expected;
  for (std::string_view name : appcontext::app_command_names()) {
    if (name != "debug_create_long_path" && name != "debug_create_zip64") expected.insert(name);
  }
  EXPECT_EQ(served, expected);
}

TEST(CommandTable, SplitsIntoSynchronousAndAsynchronousHandlers) {
  const auto table = command_table();
  const auto sync = std::count_if(table.begin(), table.end(),
                                  [](const auto& entry) { return entry.kind == CommandKind::Sync; });
  // The two counts pin a table of 241 entries, so adding or removing a command, or changing its
  // kind, means updating them here.
  EXPECT_EQ(sync, 101);
  EXPECT_EQ(table.size() - sync, 140u);
  for (const auto& entry : table) {
    EXPECT_TRUE(entry.sync == nullptr || entry.kind == CommandKind::Sync) << entry.name;
    EXPECT_TRUE(entry.async == nullptr || entry.kind == CommandKind::Async) << entry.name;
  }
}

TEST(CommandTable, FindsEveryNameExactly) {
  for (const auto& entry : command_table()) {
    const std::string copy(entry.name);  // a different buffer than the table's
    EXPECT_EQ(find_command(copy), &entry) << entry.name;
  }
}

TEST(CommandTable, MatchesNoNearMiss) {
  const std::string cases[] = {
      "",
      "open_file_",
      "open_filex",
      "Open_file",
      "OPEN_FILE",
      "open_fil",
      "open_fild",
      " open_file",
      std::string(32, 'a'),
      std::string(33, 'a'),
      std::string(35, 'a'),
      std::string(37, 'a'),
      std::string(1000, 'a'),
      "invalidate_local_copy_preflight_v3",
  };
  for (const auto& name : cases) {
    EXPECT_EQ(find_command(name), nullptr) << '"' << name << '"';
  }
}

TEST(CommandTable, EmbeddedNulDoesNotShortenAName) {
  // The explicit length keeps the trailing NUL in the string; built from the literal alone it
  // would stop at 9 characters and match.
  const std::string name("open_file\0", 10);
  EXPECT_EQ(find_command(name), nullptr);
  EXPECT_NE(find_command(name.substr(0, 9)), nullptr);
}

}  // namespace
}  // namespace tx::app
