// The size tree: depth, order, folding of crowded folders, links and their
// cycles, node names and paths, and its JSON text.
#include "fs/size_tree.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "json/json.h"
#include "test_support/files.h"
#include "test_support/result_text.h"
#include "test_support/temp_dir.h"
#include "walk_fakes.h"

namespace tx::fs {
namespace {
namespace stdfs = std::filesystem;

// "name size" for a file; "name size dir [children…]" for a folder, with
// the children in order, or "-" for none.
std::string shape(const FolderTreeNode& node) {
  std::string text = fmt::format("{} {}{}", node.name, node.size, node.is_dir ? " dir" : "");
  // Missing children print as "-". A list that is present but empty would print as "[]", so the
  // expected texts also tell these two apart.
  if (!node.children) return node.is_dir ? text + " -" : text;
  text += " [";
  for (std::size_t i = 0; i < node.children->size(); ++i) {
    if (i > 0) text += ", ";
    text += shape((*node.children)[i]);
  }
  return text + "]";
}

// Goes through to_record, so the tests read plain nodes. A failed scan is recorded as a test
// failure and yields an empty node, because a function that returns a value cannot use the fatal
// assertions.
FolderTreeNode scan(const stdfs::path& path, std::uint32_t depth,
                    const ItemFileSystem& fs = system_item_file_system()) {
  auto tree = scan_folder_tree(path.string(), depth, fs);
  EXPECT_TRUE(tree.has_value()) << test::result_text(tree);
  return tree ? tree->to_record() : FolderTreeNode{};
}

class SizeTree : public ::testing::Test {
 protected:
  // root: big (7), small (2), sub/ { x (10), deeper/ { y (20) } }, empty/
  void SetUp() override {
    stdfs::create_directories(root() / "sub/deeper");
    stdfs::create_directory(root() / "empty");
    // The sizes add up to 39 for the root, of which 30 lie under "sub", and no two non-empty
    // siblings are equal, so their order by size is fixed.
    test::write_file(root() / "big", std::string(7, 'b'));
    test::write_file(root() / "small", "ss");
    test::write_file(root() / "sub/x", std::string(10, 'x'));
    test::write_file(root() / "sub/deeper/y", std::string(20, 'y'));
  }
  stdfs::path root() const { return dir_.path() / "root"; }

  test::TempDir dir_;
};

TEST_F(SizeTree, DepthDecidesHowFarFoldersAreOpened) {
  // The depth limits which folders show their children, not what is summed: the root is 39 in
  // every row. The last depth is the largest 32-bit value, where adding one to it would wrap round
  // to 0. An empty folder shows "-" even when it is within the depth.
  const std::pair<std::uint32_t, std::string> cases[] = {
      {0, "root 39 dir -"},
      {1, "root 39 dir [sub 30 dir -, big 7, small 2, empty 0 dir -]"},
      {2, "root 39 dir [sub 30 dir [deeper 20 dir -, x 10], big 7, small 2, empty 0 dir -]"},
      {4'294'967'295u,
       "root 39 dir [sub 30 dir [deeper 20 dir [y 20], x 10], big 7, small 2, empty 0 dir -]"},
  };
  for (const auto& [depth, expected] : cases) EXPECT_EQ(shape(scan(root(), depth)), expected) << depth;
}

TEST_F(SizeTree, PathsJoinTheNamesAndNamesFollowTheLastComponent) {
  // The root keeps its path as received, trailing slash included, while the children's paths are
  // still joined with a single slash.
  const FolderTreeNode tree = scan(root().string() + "/", 2);
  EXPECT_EQ(tree.path, root().string() + "/");
  EXPECT_EQ(tree.name, "root");
  EXPECT_EQ((*tree.children)[0].path, (root() / "sub").string());
  EXPECT_EQ((*(*tree.children)[0].children)[0].path, (root() / "sub/deeper").string());

  // A trailing "/" or "/." is ignored when the name is taken. Where no ordinary last component
  // exists, as in "/a/..", "." or "//", the whole path serves as the name.
  const std::pair<std::string_view, std::string_view> names[] = {
      {"/", "/"},       {"/a/b", "b"},   {"/a/b/", "b"},       {"/a/b/.", "b"},
      {"/a/..", "/a/.."}, {".", "."},    {"rel/name", "name"}, {"//", "//"},
  };
  for (const auto& [path, name] : names) EXPECT_EQ(tree_node_name(path), name) << path;
}

TEST_F(SizeTree, ErrorsNameThePathAsReceived) {
  const std::string file = (root() / "big").string();
  EXPECT_EQ(test::result_text(scan_folder_tree(file, 1)), "Path is not a directory: " + file);
  const std::string missing = (root() / "nope").string();
  EXPECT_EQ(test::result_text(scan_folder_tree(missing, 1)), "Path does not exist: " + missing);
  // The refusal of a file belongs to scan_folder_tree. The builder beneath it accepts one and
  // gives a file node.
  EXPECT_EQ(shape(build_folder_tree(file, 0, 3)->to_record()), "big 7");
}

TEST_F(SizeTree, UnreadableFoldersCountAsEmpty) {
  test::FaultyWalkFileSystem fs;
  fs.refused_folders = {"sub", "deeper"};
  // "sub" cannot be listed at depth 2; at depth 1 it is summed from a fresh
  // open. Both empty folders tie at size 0, in enumeration order.
  for (const std::uint32_t depth : {1u, 2u}) {
    // The files big and small still count, 7 + 2 = 9, and the 30 bytes under "sub" are missing
    // without the scan failing.
    const FolderTreeNode tree = scan(root(), depth, fs);
    ASSERT_EQ(tree.children->size(), 4u);
    EXPECT_TRUE(shape(tree).starts_with("root 9 dir [big 7, small 2, ")) << shape(tree);
    // With "sub" and "empty" both at 0, either may come third, so the test looks for the name
    // instead of fixing an index.
    const auto& sub = (*tree.children)[(*tree.children)[2].name == "sub" ? 2 : 3];
    EXPECT_EQ(shape(sub), "sub 0 dir -") << depth;
  }
}

TEST_F(SizeTree, LinksAreFollowedButNeverBackOntoTheBranch) {
  // Two links back to the root would make 2^40 nodes at depth 40.
  stdfs::create_directory_symlink(root(), root() / "again");
  // A relative target is resolved from the folder that holds the link, so ".." inside "sub" leads
  // back to the root.
  stdfs::create_directory_symlink("..", root() / "sub/up");
  stdfs::create_directory_symlink("sub/deeper", root() / "to-deeper");
  stdfs::create_symlink("big", root() / "to-big");
  stdfs::create_symlink("nowhere", root() / "dangling");
  // "to-deeper" and "sub/deeper" are one folder: whichever way the walk
  // takes first holds it, the other is an empty folder, and y counts once.
  // At the depth limit "sub/deeper" is sized whole, and still only once.
  for (const std::uint32_t depth : {40u, 2u}) {
    const FolderTreeNode tree = scan(root(), depth);
    // Maps keyed by name take the order out of the comparison, since the enumeration order decides
    // which of two equal folders is entered.
    std::map<std::string, std::string> children;
    std::map<std::string, std::string> in_sub;
    for (const auto& child : *tree.children) {
      children[child.name] = shape(child);
      if (child.name == "sub")
        for (const auto& item : *child.children) in_sub[item.name] = shape(item);
    }
    // The plain tree holds 39 bytes, and the link to the file "big" adds its 7 again. The links to
    // folders add nothing beyond what is already counted, and the dangling link counts as 0.
    EXPECT_EQ(tree.size, 46u) << depth;
    EXPECT_EQ(children["again"], "again 0 dir -");
    EXPECT_EQ(children["to-big"], "to-big 7");
    EXPECT_EQ(children["dangling"], "dangling 0");
    // Which path was entered first is read from the result, and the other path is then required to
    // be the empty one.
    const bool link_first = children["to-deeper"] != "to-deeper 0 dir -";
    EXPECT_EQ(children["to-deeper"], link_first ? "to-deeper 20 dir [y 20]" : "to-deeper 0 dir -") << depth;
    // At depth 2 "sub/deeper" sits on the limit, so it shows its 20 bytes but no children.
    // "to-deeper" is one level higher and is opened at both depths.
    const std::string deeper = link_first ? "deeper 0 dir -" : depth > 2 ? "deeper 20 dir [y 20]" : "deeper 20 dir -";
    EXPECT_EQ(in_sub, (std::map<std::string, std::string>{{"deeper", deeper}, {"x", "x 10"}, {"up", "up 0 dir -"}}))
        << depth;
  }
}

// 33 folders, each but the last linking twice to the next: 2^32 ways down,
// 33 folders. Each is listed once; the second link to it is the empty folder
// a link back onto the branch is.
TEST_F(SizeTree, LinksThatMeetAgainAreWalkedOnce) {
  constexpr int kFolders = 33;
  const stdfs::path dag = dir_.path() / "dag";
  for (int i = 0; i < kFolders; ++i) {
    const stdfs::path folder = dag / fmt::format("f{}", i);
    stdfs::create_directories(folder);
    test::write_file(folder / "one", "1");
    // The last folder has nothing to link to, so it holds just its file.
    if (i + 1 == kFolders) continue;
    stdfs::create_directory_symlink(fmt::format("../f{}", i + 1), folder / "a");
    stdfs::create_directory_symlink(fmt::format("../f{}", i + 1), folder / "b");
  }
  for (const std::uint32_t depth : {20u, 4'294'967'295u}) {
    const FolderTreeNode tree = scan(dag / "f0", depth);
    // Down the one entered link of each folder.
    int listed = 0;
    // Follows the chain one node at a time and counts the nodes. A folder that was not walked is
    // told by its text "0 dir -". One cut off by the depth limit still has a size above 0 and so
    // is not mistaken for it.
    for (const FolderTreeNode* node = &tree; node != nullptr; ++listed) {
      const FolderTreeNode* next = nullptr;
      int empty_links = 0;
      if (node->children) {
        for (const auto& child : *node->children) {
          if (child.name == "one") continue;
          if (shape(child) == child.name + " 0 dir -") {
            ++empty_links;
          } else {
            next = &child;
          }
        }
        // Of the two links in a folder, one is entered and the other is empty. The last folder has
        // no links, so it expects none.
        EXPECT_EQ(empty_links, next ? 1 : 0) << node->path;
      }
      // A node without children is either at the depth limit or has nothing below it, and the
      // count ends there.
      node = node->children ? next : nullptr;
    }
    // Depth 20 shows the levels 0 to 20, which is 21 nodes. Without a limit all 33 folders are
    // reached.
    EXPECT_EQ(listed, depth == 20u ? 21 : kFolders) << depth;
    if (depth > 20u) {
      // Each folder holds one file of one byte, so counting any folder twice would push the size
      // above 33.
      EXPECT_EQ(tree.size, std::uint64_t{kFolders});
    }
  }
}

// One crowded folder and what its tree should show: children is the expected number of rows, and
// other_files the size of the row that stands for the folded files, or nothing when there is no
// such row.
struct CrowdedCase {
  std::string_view label;
  int files;           // sizes 1000 + i for i < positive, else empty
  int positive;
  int folders;         // each holding one file of `folder_size` bytes
  int folder_size;
  std::size_t children;
  std::optional<std::uint64_t> other_files;
};

TEST(SizeTreeFolding, CrowdedFoldersKeepFoldersAndTheLargestFiles) {
  // The 500 largest entries are kept, and folders stay even beyond that. With 200 large folders,
  // 300 of the 400 files fit and 100 are folded, giving 200 + 300 + 1 = 501 rows. With 200 small
  // folders, the 400 files and 100 folders fill the places and the other 100 folders stay too,
  // giving 600. Folded files that sum to 0 get no row, hence 500 and not 501.
  const CrowdedCase cases[] = {
      {"500 files are never folded", 500, 500, 0, 0, 500, std::nullopt},
      // The 100 smallest files hold 1000..1099 bytes.
      {"600 files", 600, 600, 0, 0, 501, 100 * 1000 + 99 * 100 / 2},
      {"the folded files are empty", 600, 500, 0, 0, 500, std::nullopt},
      {"200 larger folders and 400 files", 400, 400, 200, 5000, 501, 100 * 1000 + 99 * 100 / 2},
      {"200 smaller folders and 400 files", 400, 400, 200, 1, 600, std::nullopt},
      {"700 folders", 0, 0, 700, 1, 700, std::nullopt},
  };
  for (const CrowdedCase& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir dir(test::scratch_parent());
    std::uint64_t total = 0;
    for (int i = 0; i < c.files; ++i) {
      const std::size_t size = i < c.positive ? 1000 + static_cast<std::size_t>(i) : 0;
      test::write_file(dir.path() / fmt::format("f{}", i), std::string(size, 'x'));
      total += size;
    }
    for (int i = 0; i < c.folders; ++i) {
      stdfs::create_directory(dir.path() / fmt::format("d{}", i));
      test::write_file(dir.path() / fmt::format("d{}/in", i), std::string(c.folder_size, 'x'));
      total += c.folder_size;
    }
    const FolderTreeNode tree = scan(dir.path(), 1);
    // Folding changes the rows, not the sum: the root's size still includes each folded file.
    EXPECT_EQ(tree.size, total);
    ASSERT_TRUE(tree.children.has_value());
    const auto& children = *tree.children;
    EXPECT_EQ(children.size(), c.children);
    EXPECT_EQ(std::count_if(children.begin(), children.end(), [](auto& n) { return n.is_dir; }), c.folders);
    const auto other = std::find_if(children.begin(), children.end(),
                                    [](auto& n) { return n.name == "Other files"; });
    if (c.other_files) {
      ASSERT_NE(other, children.end());
      EXPECT_EQ(other->size, *c.other_files);
      // The row has no file of its own on disk, so its path ends in a made-up name that differs
      // from the label shown.
      EXPECT_EQ(other->path, dir.path().string() + "/__tx_other_files__");
      EXPECT_FALSE(other->is_dir);
      EXPECT_FALSE(other->children.has_value());
    } else {
      EXPECT_EQ(other, children.end());
    }
    // The row for the folded files is sorted by its sum like any other. In the 600-file case it
    // holds 104,950 bytes and so comes before the largest single file of 1,599.
    EXPECT_TRUE(std::is_sorted(children.begin(), children.end(),
                               [](auto& a, auto& b) { return a.size > b.size; }));
  }
}

TEST(SizeTreeJson, IsTheCodecTextOfTheRecords) {
  test::TempDir dir;
  stdfs::create_directories(dir.path() / "a/b");
  // The byte 0xFF cannot occur in UTF-8, and the next name holds a quote, so both ways of writing
  // must agree on how they replace or escape such names.
  test::write_file(dir.path() / "a/b/\xff-bad", "12");
  test::write_file(dir.path() / "a/quote\"", "1");
  // With the folder "a" these make 503 entries in the root, enough for the folding to take part in
  // the comparison.
  for (int i = 0; i < 502; ++i) test::write_file(dir.path() / fmt::format("f{}", i), "x");
  // Depth 0 covers missing children, depth 1 the folded row, and depth 3 reaches the file with the
  // bad name inside "a/b".
  for (const std::uint32_t depth : {0u, 1u, 3u}) {
    const auto tree = scan_folder_tree(dir.path().string(), depth);
    ASSERT_TRUE(tree.has_value());
    std::string written;
    tree->write_json(written);
    // The tree writes its JSON directly, without building the records first. The text must match
    // the record encoding byte for byte, so a change to the fields of one has to be made in the
    // other.
    EXPECT_EQ(written, json::to_text(tree->to_record())) << depth;
  }
}

}  // namespace
}  // namespace tx::fs
