// Pinned paths: which texts yield an entry, and what the entry holds.
#include "fs/pin_entries.h"

#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <fstream>

#include "platform/cloud_placeholder.h"
#include "test_support/temp_dir.h"

namespace tx::fs {
namespace {
namespace stdfs = std::filesystem;

// Builds a small tree in a temp directory and checks what build_local_pin_entry and
// build_local_pin_entries return for paths into it. SetUp makes a folder, a five-byte file inside
// it, a link to that folder and a link to a name that does not exist. The tests share this tree
// and spell paths through at() and root(). The last test also installs a placeholder source for
// its own scope before it marks the folder.
class PinFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directory(root() / "Temp");
    std::ofstream(root() / "Temp" / "notes.txt") << "hello";
    // The targets are relative text, resolved against the folder that holds the link, so
    // symlink_target can be compared with plain "Temp" and "gone".
    stdfs::create_directory_symlink("Temp", root() / "link");
    stdfs::create_symlink("gone", root() / "dangling");
  }
  std::string at(std::string_view relative) const { return (root() / relative).string(); }
  const stdfs::path& root() const { return dir_.path(); }

  test::TempDir dir_;
};

TEST_F(PinFixture, OnlyAbsolutePathsOfExistingNamedItemsYieldEntries) {
  const std::string base = root().string();
  // The last text holds an embedded NUL: the length 7 counts the five characters of "/Temp", the
  // NUL and the "x". Without the length the string would end at the NUL and name the existing
  // folder.
  const std::string refused[] = {
      "/", "//", "", "Temp", "./Temp", base + "/Temp/../Temp", base + "/./Temp",
      base + "/Temp/..", base + "/missing", base + "/Temp/notes.txt::inner",
      "DEVICE://phone/Temp", base + std::string("/Temp\0x", 7),
  };
  for (const std::string& path : refused) EXPECT_EQ(build_local_pin_entry(path), std::nullopt) << path;

  // Extra separators are accepted, unlike "." and ".." parts. The entry keeps the path exactly as
  // given, while the name comes from the last non-empty part: "//Temp//" still gives "Temp".
  for (const std::string& path : {base + "/Temp", base + "/Temp/", base + "//Temp//"}) {
    const auto entry = build_local_pin_entry(path);
    ASSERT_TRUE(entry) << path;
    EXPECT_EQ(entry->path, path);
    EXPECT_EQ(entry->item.name, "Temp");
    EXPECT_TRUE(entry->item.is_dir);
    EXPECT_EQ(entry->item.size, 0u);
  }
  const auto file = build_local_pin_entry(at("Temp/notes.txt"));
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->item.is_dir);
  EXPECT_EQ(file->item.size, 5u);
  EXPECT_EQ(file->item.cloud_status, std::nullopt);
}

TEST_F(PinFixture, PinnedLinksAreDescribedAsLinks) {
  // A trailing separator must not turn the link into its target.
  const auto link = build_local_pin_entry(at("link") + "/");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->item.name, "link");
  EXPECT_TRUE(link->item.is_symlink);
  // is_dir follows the link to its target, so a link to a folder is both link and folder. The
  // dangling link below has no target to ask and reports false.
  EXPECT_TRUE(link->item.is_dir);
  EXPECT_EQ(link->item.size, 0u);
  EXPECT_EQ(link->item.attributes, "L");
  EXPECT_EQ(link->item.symlink_target, "Temp");

  const auto dangling = build_local_pin_entry(at("dangling"));
  ASSERT_TRUE(dangling);
  EXPECT_FALSE(dangling->item.is_dir);
  EXPECT_EQ(dangling->item.symlink_target, "gone");
}

TEST_F(PinFixture, EntriesKeepTheOrderOfThePathsAndSkipTheRest) {
  // Four paths go in and two entries come out. The dropped ones leave no gap, so entries[1]
  // belongs to the fourth path.
  const auto entries =
      build_local_pin_entries({at("Temp/notes.txt"), at("deleted"), "relative", at("Temp")});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].item.name, "notes.txt");
  EXPECT_EQ(entries[1].item.name, "Temp");
  EXPECT_TRUE(build_local_pin_entries({}).empty());
}

TEST_F(PinFixture, CloudStateIsReadFromThePinnedPath) {
  // Declared before the scope that is given it, so it is destroyed after that scope.
  const platform::XattrPlaceholderSource simulation;
  const platform::ScopedPlaceholderSource scope(simulation);
  // setxattr fails on a file system without extended attributes; the assertion then stops the test
  // here and not at a missing status.
  ASSERT_EQ(::setxattr(at("Temp").c_str(), platform::XattrPlaceholderSource::kAttributeName, "", 0, 0),
            0);
  const auto folder = build_local_pin_entry(at("Temp"));
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->item.cloud_status, "cloud-folder");
  // Links carry the same "L", so this field alone does not tell a cloud folder from a link.
  EXPECT_EQ(folder->item.attributes, "L");
  const auto file = build_local_pin_entry(at("Temp/notes.txt"));
  ASSERT_TRUE(file);
  // The mark counts for the marked item only; a file inside the folder does not inherit it.
  EXPECT_EQ(file->item.cloud_status, std::nullopt);
}

}  // namespace
}  // namespace tx::fs
