// Sizing a tree for the progress of moves and duplicates.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "platform/path_tree.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx::platform {
namespace {

namespace stdfs = std::filesystem;

TEST(MeasurePathTree, CountsItemsAndBytesWithoutFollowingLinks) {
  test::TempDir dir;
  const stdfs::path root = dir.path() / "root";
  stdfs::create_directories(root / "sub" / "empty");
  test::write_file(root / "ten", std::string(10, 'a'));
  test::write_file(root / "sub" / "twenty", std::string(20, 'b'));
  stdfs::create_directories(dir.path() / "elsewhere");
  test::write_file(dir.path() / "elsewhere" / "big", std::string(1000, 'c'));
  const std::string target = (dir.path() / "elsewhere").string();
  stdfs::create_directory_symlink(target, root / "link");

  const struct {
    std::string path;
    PathTreeMeasure expected;
  } cases[] = {
      {(dir.path() / "missing").string(), {0, 0}},
      {"", {0, 0}},
      {(root / "ten").string(), {10, 1}},
      {(root / "link").string(), {target.size(), 1}},
      {(root / "sub").string(), {20, 3}},
      // root, ten, sub, twenty, empty, and the link as one item of its own length
      {root.string(), {30 + target.size(), 6}},
  };
  for (const auto& c : cases) EXPECT_EQ(measure_path_tree(c.path), c.expected) << c.path;
}

// Deeper than PATH_MAX allows a path to name: nothing may recurse or open a
// descriptor per level.
TEST(MeasurePathTree, ATreeDeeperThanAPathCanNameIsMeasuredWhole) {
  test::TempDir dir;
  constexpr int kDepth = 2500;  // "/d" each: 5,000 bytes of path
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    ::close(fd);
    fd = next;
  }
  ASSERT_EQ(::close(::openat(fd, "f", O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);

  EXPECT_EQ(measure_path_tree((dir.path() / "d").string()), (PathTreeMeasure{0, kDepth + 1}));

  // Taken down from the bottom, since no path can name the lower levels.
  ::unlinkat(fd, "f", 0);
  for (int i = 0; i < kDepth; ++i) {
    const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = parent;
    ::unlinkat(fd, "d", AT_REMOVEDIR);
  }
  ::close(fd);
}

}  // namespace
}  // namespace tx::platform
