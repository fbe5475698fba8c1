// The counting walk before a delete: what each kind of item adds, that links
// and mount points are never entered, the first error ending the walk, a
// cancel, a tree far deeper than a stack or the descriptor limit allows, the
// progress it reports, and the deletion lists it makes for a delete for good.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fileops/delete_count.h"
#include "fileops/folder_ladder.h"
#include "fileops/permanent_delete_list.h"
#include "operations/operations_fixture.h"
#include "platform/file_handle.h"
#include "test_support/files.h"
#include "test_support/private_mounts.h"
#include "test_support/temp_dir.h"

namespace tx::fileops {
namespace {

namespace fs = std::filesystem;
using operations::OperationControl;

// The tree's sizes differ from one another, so a wrong total tells which item was miscounted. A
// link's bytes are the length of the target text it stores, whether or not that target exists.
class DeleteCountTest : public ::testing::Test {
 protected:
  DeleteCountTest() {
    const fs::path& root = dir_.path();
    test::write_file(root / "file", "12345");
    fs::create_directories(root / "folder" / "sub");
    test::write_file(root / "folder" / "a", "abc");
    test::write_file(root / "folder" / "sub" / "b", "wxyz");
    fs::create_directories(root / "elsewhere");
    // These 1000 bytes can be reached from "folder" only through its link. A walk that followed
    // the link would report 1019 bytes for "folder" instead of 19.
    test::write_file(root / "elsewhere" / "big", std::string(1000, 'x'));
    fs::create_directory_symlink("../elsewhere", root / "folder" / "to-elsewhere");  // 12 bytes
    fs::create_symlink("missing-target", root / "dangling");                        // 14 bytes
    fs::create_directory(root / "empty");
  }
  // Joins the name to the root without looking it up, so tests can also use it for a path that is
  // meant to be absent.
  std::string at(const char* name) const { return (dir_.path() / name).string(); }

  test::TempDir dir_;
  OperationControl control_;
};

// Each source is counted alone first, then all of them in one call, so that a source's count is
// shown not to depend on what was walked before it.
TEST_F(DeleteCountTest, EachKindOfItemCountsItselfAndWhatItHolds) {
  struct Case {
    const char* name;
    DeleteSourceCount expected;
  };
  const Case cases[] = {
      {"file", {5, 1}},
      {"folder", {3 + 4 + 12, 5}},  // itself, a, sub, sub/b and the link; not what the link leads to
      {"dangling", {14, 1}},
      {"empty", {0, 1}},
      {"folder/to-elsewhere", {12, 1}},
  };
  std::vector<std::string> sources;
  DeleteTally expected;
  for (const Case& c : cases) {
    sources.push_back(at(c.name));
    expected.sources.push_back(c.expected);
    expected.bytes_total += c.expected.bytes;
    expected.items_total += c.expected.items;
    EXPECT_EQ(count_delete_selection(std::vector{at(c.name)}, control_).value().sources.at(0),
              c.expected)
        << c.name;
  }
  // The link inside "folder" is also a source of its own, and overlapping sources are not merged.
  // Its 12 bytes and one item enter the totals twice: 5 + 19 + 14 + 0 + 12 = 50 bytes and 1 + 5 +
  // 1 + 1 + 1 = 9 items.
  EXPECT_EQ(count_delete_selection(sources, control_).value(), expected);
}

// A delete for good takes the lists this walk makes in place of its own
// walk, so they must be the very lists that walk would make.
bool lists_match_the_permanent_walk(const std::vector<std::string>& sources,
                                    const OperationControl& control) {
  std::vector<PermanentDeleteList> lists;
  const auto counted = count_delete_selection(sources, control, {}, &lists);
  // The lists are matched to the sources by index, so there must be exactly one for each source
  // before the loop may read them.
  if (!counted || lists.size() != sources.size()) return false;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const auto walked = enumerate_permanent_delete_tree(sources[i], control);
    if (!walked || *walked != lists[i]) {
      ADD_FAILURE() << sources[i] << ": the counting walk's list differs";
      return false;
    }
  }
  return true;
}

TEST_F(DeleteCountTest, TheListsItMakesAreThoseADeleteForGoodWouldWalk) {
  // A second nested level makes the comparison cover the order in which a walk enters and leaves
  // folders, not just which items it finds.
  fs::create_directory(dir_.path() / "folder" / "sub" / "deeper");
  test::write_file(dir_.path() / "folder" / "sub" / "deeper" / "c", "c");
  EXPECT_TRUE(lists_match_the_permanent_walk(
      {at("file"), at("folder"), at("dangling"), at("empty"), at("folder/to-elsewhere")}, control_));
  // The vector starts with one unrelated list. If the walk appended, the size afterwards would be
  // 2 and lists[0] would still be the old one.
  std::vector<PermanentDeleteList> lists{PermanentDeleteList(3)};
  ASSERT_TRUE(count_delete_selection(std::vector{at("folder")}, control_, {}, &lists));
  EXPECT_EQ(lists.size(), 1u);  // made anew, not added to
  // The seven entries are folder, a, sub, sub/b, deeper, deeper/c and the link, which is listed
  // but not followed.
  EXPECT_EQ(lists[0].size(), 7u);
}

TEST_F(DeleteCountTest, AFolderOfAThousandEntriesCountsOneMore) {
  // Empty files keep the byte total at 0, so only the item count is tested: 1000 files plus the
  // folder that holds them.
  for (int i = 0; i < 1000; ++i) test::write_file(dir_.path() / "empty" / std::to_string(i), "");
  EXPECT_EQ(count_delete_selection(std::vector{at("empty")}, control_).value().sources.at(0),
            (DeleteSourceCount{0, 1001}));
}

TEST_F(DeleteCountTest, TheFirstErrorEndsTheWalk) {
  const std::string missing = at("missing");
  // The good source comes first, yet the result is an error without any partial tally, and its
  // text names the path that failed.
  const auto counted = count_delete_selection(std::vector{at("file"), missing}, control_);
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error().text(),
            "Could not prepare delete for " + missing + ": No such file or directory (os error 2)");
}

TEST_F(DeleteCountTest, ACancelStopsTheWalkBeforeOrWhileItRuns) {
  // This half cancels a control of its own, because the second half needs control_ to be still
  // running when its walk starts.
  OperationControl cancelled;
  cancelled.cancel();
  EXPECT_EQ(count_delete_selection(std::vector{at("file")}, cancelled).error().kind(),
            ErrorKind::Cancelled);

  std::vector<std::string> reported;
  const auto counted = count_delete_selection(
      std::vector{at("folder"), at("file")}, control_,
      [&](std::string_view path, DeleteSourceCount) {
        // The path arrives as a view, so it is copied into a string that can be checked after the
        // walk has ended.
        reported.emplace_back(path);
        control_.cancel();
      });
  EXPECT_EQ(counted.error().kind(), ErrorKind::Cancelled);
  // The cancel takes effect before the next report: neither the contents of "folder" nor the
  // second source is ever announced.
  EXPECT_EQ(reported, std::vector{at("folder")});
}

TEST_F(DeleteCountTest, ATenThousandLevelTreeIsCountedWithAFewDescriptors) {
  constexpr int kLevels = 10'000;
  // Memory-backed where there is such a folder: ten thousand folders made
  // and removed on a journalled disk take seconds on a busy machine.
  const test::TempDir scratch(fs::is_directory("/dev/shm") ? fs::path("/dev/shm")
                                                           : fs::temp_directory_path());
  const std::string deep = (scratch.path() / "deep").string();
  // Ten thousand nested names need a path of at least 20,000 bytes, beyond the 4096 Linux accepts
  // in one call, so the tree can't be handled by full path. The ladder is declared after scratch
  // and is therefore destroyed before it.
  const test::FolderLadder ladder(deep, kLevels);
  const std::size_t before = test::open_descriptor_count();
  std::size_t most_open = 0;
  const auto counted = count_delete_selection(
      std::vector{deep}, control_, [&](std::string_view path, DeleteSourceCount) {
        // Descriptors are counted inside the callback, while the walk still holds its own. Once
        // the call has returned, only a leak would show, which is what the last check looks for.
        if (path.ends_with("/f")) most_open = test::open_descriptor_count();
      });
  ASSERT_TRUE(counted) << counted.error().text();
  EXPECT_EQ(counted->sources.at(0), (DeleteSourceCount{4, kLevels + 2}));
  EXPECT_LE(most_open, before + 3);
  EXPECT_EQ(test::open_descriptor_count(), before);
}

TEST_F(DeleteCountTest, AMountPointCountsAsALinkAndIsNotEntered) {
  const fs::path folder = dir_.path() / "folder";
  fs::create_directory(folder / "mnt");
  // The body reports through its returned text: either what went wrong or the bytes and items as
  // "19 6". An empty answer means that the mounts could not be set up, and the test is skipped.
  const auto answer = test::in_private_mounts([&]() -> std::string {
    if (!test::mount_tmpfs(folder / "mnt")) return "mount failed";
    // Had the mount been entered, these 500 bytes and this file would turn the answer into "519
    // 7".
    test::write_file(folder / "mnt" / "inside", std::string(500, 'y'));
    OperationControl control;
    const auto counted = count_delete_selection(std::vector{folder.string()}, control);
    if (!counted) return counted.error().text();
    if (!lists_match_the_permanent_walk({folder.string()}, control)) return "lists differ";
    return std::to_string(counted->sources.at(0).bytes) + " " +
           std::to_string(counted->sources.at(0).items);
  });
  if (!answer) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(*answer, "19 6");  // the mount point adds an item, none of its bytes or content
}

TEST_F(DeleteCountTest, ProgressNamesTheFirstItemAtOnceAndEndsWithPreparing) {
  operations::test::OperationsWorld world;
  const auto empty = enumerate_delete_tree(world.app(), {}, "op-del", control_, *world.clock_);
  // Even an empty selection gives an items_total of 1, so progress based on it never has a total
  // of zero.
  EXPECT_EQ(empty.value(), (DeleteTally{{}, 0, 1}));
  ASSERT_EQ(world.payloads("op-progress").size(), 1u);
  const json::Value closing = json::Value::parse(world.payloads("op-progress").back());
  EXPECT_EQ(closing.at("current_file"), "Preparing...");
  EXPECT_EQ(closing.at("files_total"), 1);
  EXPECT_EQ(closing.at("phase"), "preparing");

  world.clock_->advance(std::chrono::seconds(1));
  const auto tree =
      enumerate_delete_tree(world.app(), std::vector{at("folder")}, "op-del2", control_, *world.clock_);
  EXPECT_EQ(tree->items_total, 5u);
  const auto payloads = world.payloads("op-progress");
  ASSERT_GE(payloads.size(), 2u);
  // Payloads accumulate over both walks. Index 0 is the closing report of the empty selection, so
  // index 1 is the first one from this walk.
  const json::Value first = json::Value::parse(payloads[1]);
  EXPECT_EQ(first.at("current_file"), at("folder"));
  // The finished tally is 5 items, but the first report goes out before the rest have been found
  // and gives a total of 1.
  EXPECT_EQ(first.at("files_total"), 1);
  EXPECT_EQ(first.at("files_completed"), 0);
}

}  // namespace
}  // namespace tx::fileops
