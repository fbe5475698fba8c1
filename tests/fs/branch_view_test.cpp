// The flat branch view: which items it lists and under which names, links,
// the root forms, unreadable folders and the cap.
#include "fs/branch_view.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "json/json.h"
#include "test_support/files.h"
#include "test_support/result_text.h"
#include "test_support/temp_dir.h"
#include "walk_fakes.h"

namespace tx::fs {
namespace {
namespace stdfs = std::filesystem;

struct Listed {
  std::string name;
  bool is_dir;
  bool is_symlink;
  std::uint64_t size;
  friend bool operator==(const Listed&, const Listed&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Listed& item) {
    return out << item.name << (item.is_dir ? " dir" : "") << (item.is_symlink ? " link" : "")
               << " " << item.size;
  }
};

std::vector<Listed> listed(const Result<std::vector<DirectoryEntry>>& entries) {
  std::vector<Listed> items;
  if (!entries) return items;
  for (const auto& entry : *entries) items.push_back({entry.name, entry.is_dir, entry.is_symlink, entry.size});
  return items;
}

class BranchView : public ::testing::Test {
 protected:
  // a.txt, B.txt, sub/b.txt, sub/Deeper/c.txt, sub/empty/, to-sub -> sub,
  // to-a -> a.txt
  void SetUp() override {
    stdfs::create_directories(root() / "sub/Deeper");
    stdfs::create_directories(root() / "sub/empty");
    test::write_file(root() / "a.txt", "12345");
    test::write_file(root() / "B.txt", "1");
    test::write_file(root() / "sub/b.txt", "123");
    test::write_file(root() / "sub/Deeper/c.txt", "");
    stdfs::create_directory_symlink("sub", root() / "to-sub");
    stdfs::create_symlink("a.txt", root() / "to-a");
  }
  stdfs::path root() const { return dir_.path() / "root"; }

  test::TempDir dir_;
};

TEST_F(BranchView, ListsEveryItemBelowByRelativeNameWithoutFolders) {
  const std::vector<Listed> expected = {
      {"a.txt", false, false, 5},
      {"B.txt", false, false, 1},
      {"sub/b.txt", false, false, 3},
      {"sub/Deeper/c.txt", false, false, 0},
      // A link keeps its own size (the stored target's length), also when
      // it leads to a folder, which is listed but not entered.
      {"to-a", false, true, 5},
      {"to-sub", true, true, 3},
  };
  EXPECT_EQ(listed(list_branch_view(root().string())), expected);
  // A root given with a final separator names the items the same way.
  EXPECT_EQ(listed(list_branch_view(root().string() + "/")), expected);
  // The reply's text is the codec's text of the same list.
  EXPECT_EQ(list_branch_view_json(root().string()).value(),
            json::to_text(list_branch_view(root().string()).value()));
}

TEST_F(BranchView, RootFormsAndErrors) {
  const auto file = list_branch_view((root() / "a.txt").string());
  EXPECT_EQ(listed(file), (std::vector<Listed>{{"", false, false, 5}}));

  // A root that is a link to a folder is followed.
  stdfs::create_directory_symlink(root() / "sub", dir_.path() / "root-link");
  EXPECT_EQ(listed(list_branch_view((dir_.path() / "root-link").string())),
            (std::vector<Listed>{{"b.txt", false, false, 3}, {"Deeper/c.txt", false, false, 0}}));

  const std::string missing = (root() / "missing").string();
  EXPECT_EQ(test::result_text(list_branch_view(missing)), "Path does not exist: " + missing);
  stdfs::create_symlink("nowhere", dir_.path() / "dangling");
  EXPECT_EQ(test::result_text(list_branch_view((dir_.path() / "dangling").string())),
            "Path does not exist: " + (dir_.path() / "dangling").string());
  const std::string with_nul = root().string() + std::string("\0x", 2);
  EXPECT_EQ(test::result_text(list_branch_view(with_nul)), "Path does not exist: " + with_nul);

  EXPECT_TRUE(listed(list_branch_view((root() / "sub/empty").string())).empty());
}

TEST_F(BranchView, FolderThatCannotBeOpenedIsSkipped) {
  test::FaultyWalkFileSystem fs;
  fs.refused_folders = {"sub"};
  EXPECT_EQ(listed(list_branch_view(root().string(), fs)),
            (std::vector<Listed>{{"a.txt", false, false, 5},
                                 {"B.txt", false, false, 1},
                                 {"to-a", false, true, 5},
                                 {"to-sub", true, true, 3}}));
}

TEST(BranchViewCap, KeepsTheFirst10001ItemsOfTheWalk) {
  test::TempDir dir(test::scratch_parent());
  for (const char* folder : {"one", "two"}) {
    stdfs::create_directory(dir.path() / folder);
    for (int i = 0; i < 5'010; ++i) test::write_file(dir.path() / folder / fmt::format("f{}", i), "");
  }
  const auto entries = list_branch_view(dir.path().string());
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(entries->size(), kBranchViewMostEntries);
  // The walk finishes one folder before the next, and the cut falls in the second.
  const auto in_one = std::count_if(entries->begin(), entries->end(),
                                    [](const DirectoryEntry& e) { return e.name.starts_with("one/"); });
  const auto in_two = static_cast<std::ptrdiff_t>(entries->size()) - in_one;
  EXPECT_TRUE((in_one == 5'010 && in_two == 4'991) || (in_two == 5'010 && in_one == 4'991))
      << in_one << " " << in_two;
  EXPECT_TRUE(std::is_sorted(entries->begin(), entries->end(),
                             [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; }));
}

}  // namespace
}  // namespace tx::fs
