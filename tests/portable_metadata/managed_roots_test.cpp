// Making a folder a managed root and finding the root that holds a path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "json/json.h"
#include "portable_metadata/managed_roots.h"
#include "store_fixture.h"

namespace tx::portable_metadata {
namespace managed_roots_test {

namespace fs = std::filesystem;
using test::result_text;

// The prefix keeps the two kinds of failure apart: a root that could not be opened is still a
// status and prints as JSON, while only a failed call prints "error:".
std::string status_text(const Result<ManagedRootStatus>& status) {
  return status ? json::to_text(*status) : "error: " + status.error().text();
}

// Three outcomes are told apart: a failed search, a search that met no root, and a root, shown by
// its path and stored mode.
std::string found_text(const Result<std::optional<ManagedRootStatus>>& status) {
  if (!status) return "error: " + status.error().text();
  return *status ? (*status)->root_path + " " + (*status)->mode : "none";
}

TEST(ManagedRoots, InitStoresTheModeVerbatimAndKeepsEverythingElse) {
  test::MetadataRoot root;
  const auto created = initialize_managed_root(root.root(), std::nullopt);  // the folder does not exist yet
  const auto db = root.root() + "/.tx/metadata.sqlite";
  // Compared as text, the status also fixes the field names, their order and the explicit null of
  // an absent message.
  EXPECT_EQ(status_text(created), R"({"rootPath":")" + root.root() + R"(","dbPath":")" + db +
                                      R"(","available":true,"writable":true,"mode":"tx-only","message":null})");
  EXPECT_EQ(root.tool_rows("SELECT key, value FROM schema_meta"), (std::vector<std::string>{"interop_mode|tx-only"}));

  // This row stands for the user's data, which the repeated initializations below must leave
  // alone.
  root.execute("INSERT INTO item_metadata VALUES ('a.jpg', 'draft', 't')");
  // An empty mode is a value of its own and is stored as such; only an absent one becomes tx-only.
  // Coming last, the absent mode also shows that it overwrites a mode stored earlier instead of
  // keeping it.
  const struct {
    std::optional<std::string> mode;
    std::string stored;
  } modes[] = {{"", ""}, {" Write-Through ", " Write-Through "}, {std::nullopt, "tx-only"}};
  for (const auto& c : modes) {
    // The trailing slash changes the reported path but still reaches the same store, as the row
    // read back below shows.
    const auto again = initialize_managed_root(root.root() + "/", c.mode);
    ASSERT_TRUE(again) << result_text(again);
    EXPECT_EQ(again->mode, c.stored);
    EXPECT_EQ(again->root_path, root.root() + "/");  // as passed
    EXPECT_EQ(root.tool_rows("SELECT value FROM schema_meta WHERE key = 'interop_mode'"),
              std::vector<std::string>{c.stored});
  }
  EXPECT_EQ(root.tool_rows("SELECT * FROM item_metadata"), std::vector<std::string>{"a.jpg|draft|t"});
}

TEST(ManagedRoots, AnOpeningThatFailsIsAStatusNotAnError) {
  test::TempDir folder;
  const auto file = (folder.path() / "file").string();
  std::ofstream(file) << "x";
  const auto below_file = initialize_managed_root(file + "/sub", "m");
  // The requested mode "m" is reported although nothing could be stored. The last piece uses the
  // delimiter x because its text contains a parenthesis followed by a quote, which would end a
  // plain raw string.
  EXPECT_EQ(status_text(below_file), R"({"rootPath":")" + file + R"(/sub","dbPath":")" + file +
                                         R"(/sub/.tx/metadata.sqlite","available":false,"writable":false,"mode":"m",)"
                                         R"x("message":"Not a directory (os error 20)"})x");

  const auto root = (folder.path() / "root").string();
  // The folder already has a .tx with something at the database path, so this failure comes from
  // the kind of that entry and not from creating the folder.
  fs::create_directories(root + "/.tx/metadata.sqlite");  // a folder in the store's place
  const auto folder_in_place = initialize_managed_root(root, std::nullopt);
  ASSERT_TRUE(folder_in_place) << result_text(folder_in_place);
  EXPECT_FALSE(folder_in_place->available);
  EXPECT_EQ(folder_in_place->message, root + "/.tx/metadata.sqlite is not a regular file");
  // Found, it cannot be opened: the walk stops there with the opening's text.
  EXPECT_EQ(found_text(find_managed_root(root + "/x")),
            "error: " + root + "/.tx/metadata.sqlite is not a regular file");

  // A relative path is also reported through the status here, whereas find_managed_root returns
  // the same text as an error.
  const auto relative = initialize_managed_root("relative-root", std::nullopt);
  ASSERT_TRUE(relative) << result_text(relative);
  EXPECT_EQ(relative->message, "The managed root must be an absolute folder path.");
  // A refused relative root must not leave a folder in the working directory of the test.
  EXPECT_FALSE(fs::exists("relative-root"));
}

TEST(ManagedRoots, FindTakesTheInnermostRootAtOrAboveThePath) {
  test::TempDir folder;
  const auto outer = (folder.path() / "Outer").string();
  const auto nested = outer + "/Deep/Nested";
  // One root lies inside the other, and their different modes show which store answered, not just
  // which path was reported.
  ASSERT_TRUE(initialize_managed_root(outer, "outer-mode"));
  ASSERT_TRUE(initialize_managed_root(nested, std::nullopt));
  fs::create_directories(outer + "/a/b");
  std::ofstream(outer + "/a/b/file.txt") << "x";
  std::ofstream(outer + "/top.txt") << "x";
  fs::create_directories(nested + "/sub");

  // outer/Deep has no store of its own, and the one in Nested below it must not count, so the
  // outer root answers. Doubled slashes inside a path do not hinder the walk and are gone from the
  // root it reports. The two "none" cases walk up past the temporary folder, so they rely on no
  // folder above it being a managed root.
  const struct {
    std::string path;
    std::string found;
  } cases[] = {
      {outer + "/top.txt", outer + " outer-mode"},
      {outer + "/a/b/file.txt", outer + " outer-mode"},
      {outer, outer + " outer-mode"},
      {outer + "/", outer + "/ outer-mode"},  // the text as given
      {outer + "/Deep", outer + " outer-mode"},
      {nested + "/sub", nested + " tx-only"},
      {nested + "/missing/deeper.txt", nested + " tx-only"},  // walks up from a path that does not exist
      {outer + "//a//b/", outer + " outer-mode"},
      {folder.path().string(), "none"},
      {folder.path().string() + "/elsewhere/x", "none"},
      {"relative/path", "error: The managed root must be an absolute folder path."},
      {"", "error: The managed root must be an absolute folder path."},
  };
  for (const auto& c : cases) EXPECT_EQ(found_text(find_managed_root(c.path)), c.found) << c.path;
}

TEST(ManagedRoots, WritableFollowsTheStoreFilesWriteBits) {
  test::MetadataRoot root;
  ASSERT_TRUE(initialize_managed_root(root.root(), std::nullopt));
  const auto db = metadata_store_path(root.root());
  // Taking away the write bits leaves the store readable, so the root stays available without a
  // message and only writable turns false.
  ASSERT_EQ(::chmod(db.c_str(), 0444), 0);
  const auto found = find_managed_root(root.item("x"));
  ASSERT_TRUE(found && *found) << found_text(found);
  EXPECT_TRUE((*found)->available);
  EXPECT_FALSE((*found)->writable);  // even where root may write it anyway
  EXPECT_EQ((*found)->message, std::nullopt);
  ::chmod(db.c_str(), 0644);
  // With the write bit back, the next status is writable again: the bits are read on each call and
  // not remembered.
  EXPECT_TRUE(available_root_status(root.root(), "m").writable);
  EXPECT_TRUE(available_root_status(root.root() + "/nowhere", "m").writable);  // no status to read
}

}  // namespace managed_roots_test
}  // namespace tx::portable_metadata
