// Trees nested far deeper than a call stack or the descriptor limit allows:
// every recursive view walks them to the bottom with a few descriptors, and
// comes back up through folders it had to close on the way down.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "fs/branch_view.h"
#include "fs/folder_size.h"
#include "platform/folder_walk.h"
#include "fs/size_tree.h"
#include "json/json.h"
#include "platform/file_handle.h"
#include "test_support/temp_dir.h"
#include "walk_fakes.h"

namespace tx::fs {
using platform::FolderWalk;
namespace {

using test::FolderChain;

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

constexpr int kDeep = 30'000;

TEST(DeepTree, EveryViewReachesTheBottomWithFewDescriptors) {
  test::TempDir dir(test::scratch_parent());
  const FolderChain chain(dir.path(), kDeep);
  test::FaultyWalkFileSystem fs;
  std::size_t at_bottom = 0;
  const std::size_t before = open_descriptors();
  fs.before_stat = [&](const char* name) {
    if (std::strcmp(name, "bottom.txt") == 0) at_bottom = open_descriptors();
  };

  const auto view = list_branch_view(dir.path().string(), fs);
  ASSERT_TRUE(view.has_value());
  ASSERT_EQ(view->size(), 2u);
  std::string bottom_name;
  for (int level = 0; level < kDeep; ++level) bottom_name += "d/";
  EXPECT_EQ(view->at(0).name, bottom_name + "bottom.txt");
  EXPECT_EQ(view->at(1).name, "top.txt");
  EXPECT_LT(at_bottom - before, 2 * FolderWalk::kFoldersKeptOpen);

  at_bottom = 0;
  const std::atomic<bool> not_aborted{false};
  EXPECT_EQ(sum_folder_size(dir.path().string(), not_aborted, fs), 7u);
  EXPECT_LT(at_bottom - before, 2 * FolderWalk::kFoldersKeptOpen);
  EXPECT_EQ(sum_enumerated_sizes(dir.path().string(), fs), 7u);

  const auto tree = scan_folder_tree(dir.path().string(), 2, fs);
  ASSERT_TRUE(tree.has_value());
  std::string json;
  tree->write_json(json);
  EXPECT_EQ(json.find(R"("size":7,"is_dir":true)"), json.find(R"("size":)")) << json;
  const std::string first = (dir.path() / "d").string();
  EXPECT_NE(json.find(R"({"name":"d","path":")" + first + R"(","size":4,"is_dir":true,"children":[)" +
                      R"({"name":"d","path":")" + first + R"(/d","size":4,"is_dir":true,"children":null}]})"),
            std::string::npos)
      << json;
}

TEST(DeepTree, SizeTreeNestsAThousandLevelsAndRefusesDeeper) {
  constexpr int kLevels = 1'000;
  test::TempDir dir(test::scratch_parent());
  const FolderChain chain(dir.path(), kLevels, 1);
  const auto tree = scan_folder_tree(dir.path().string(), 4'294'967'295u);
  ASSERT_TRUE(tree.has_value()) << tree.error().text();
  std::string json;
  tree->write_json(json);
  // Down the chain: each folder holds the next one (the larger) and "f".
  const json::Value parsed = json::Value::parse(json);
  EXPECT_EQ(parsed["size"], 1007);
  const json::Value* node = &parsed;
  int levels = 0;
  while ((*node)["children"].is_array() && (*node)["children"][0]["name"] == "d") {
    node = &(*node)["children"][0];
    ++levels;
  }
  EXPECT_EQ(levels, kLevels);
  EXPECT_EQ((*node)["children"][1]["name"], "f");
  EXPECT_EQ((*node)["path"].get<std::string>().size(), dir.path().string().size() + 2 * kLevels);

  // One folder more is refused, unless the depth asked for stops above it.
  test::TempDir deeper_dir(test::scratch_parent());
  const FolderChain deeper(deeper_dir.path(), kLevels + 1);
  const std::string root = deeper_dir.path().string();
  const auto refused = scan_folder_tree(root, 4'294'967'295u);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Folder tree is deeper than 1000 levels: " + root);
  const auto shallow = scan_folder_tree(root, kLevels);
  ASSERT_TRUE(shallow.has_value()) << shallow.error().text();
  EXPECT_EQ(shallow->to_record().size, 7u);
}

// A folder entered through a link cannot be found again through "..": the
// walk then opens it from the nearest ancestor it kept open.
TEST(DeepTree, FoldersClosedOnTheWayDownAreFoundAgainWithoutTheirParentLink) {
  constexpr int kLevels = 3 * FolderWalk::kFoldersKeptOpen;
  test::TempDir dir(test::scratch_parent());
  const FolderChain chain(dir.path(), kLevels, 1);
  test::FaultyWalkFileSystem fs;
  fs.refuse_parent = true;
  const std::atomic<bool> not_aborted{false};
  EXPECT_EQ(sum_folder_size(dir.path().string(), not_aborted, fs), 7u + kLevels);
  const auto view = list_branch_view(dir.path().string(), fs);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->size(), static_cast<std::size_t>(kLevels + 2));
  const auto tree = scan_folder_tree(dir.path().string(), 4'294'967'295u, fs);
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(tree->to_record().size, 7u + kLevels);
}

}  // namespace
}  // namespace tx::fs
