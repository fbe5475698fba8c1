// Faults that need mounts of their own: a full file system in the middle of
// a file, and a destination that is the source (or lies in it) through a
// bind mount, which no path comparison can see. Each runs as root in a
// child with a private mount namespace, so nothing outside ever sees them;
// the child answers what did not hold, or the empty text.
#include <unistd.h>

#include "copyplan/copy_fixture.h"
#include "fileops/file_data_copy.h"
#include "fileops/free_space.h"
#include "fileops/shell_error_text.h"
#include "test_support/private_mounts.h"

namespace tx::copyplan::test {
namespace {

using tx::test::write_file;

class CopyMounts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
  }
};

TEST_F(CopyMounts, AFullFileSystemMidFileLeavesNoNameAndGivesTheSpaceBack) {
  const auto answer = tx::test::in_private_mounts([]() -> std::string {
    tx::test::TempDir dir;
    const fs::path small = dir.path() / "small";
    fs::create_directories(small);
    if (!tx::test::mount_tmpfs(small, false, "2m")) return "no tmpfs";
    write_file(dir.path() / "big.bin", std::string(4U << 20, 'x'));
    const auto before = fileops::available_bytes(small);
    auto copied = fileops::copy_regular_file(dir.path() / "big.bin", small / "big.bin",
                                             fileops::PublishMode::KeepExisting,
                                             [](std::uint64_t) { return false; });
    if (copied) return std::string("copied onto a full file system");
    if (fileops::describe_item_error(copied.error()) != "No space left on device (os error 28)") {
      return "text: " + fileops::describe_item_error(copied.error());
    }
    if (!fs::is_empty(small)) return std::string("something is left");
    if (fileops::available_bytes(small) != before) return std::string("space not given back");
    return std::string();
  });
  if (!answer) GTEST_SKIP() << "no private mount namespace";
  EXPECT_EQ(*answer, "");
}

TEST_F(CopyMounts, ACopyOntoItselfThroughABindMountIsTheSameItem) {
  const auto answer = tx::test::in_private_mounts([]() -> std::string {
    struct World : CopyWorld {} world;
    write_file(world.source() / "a.txt", "data");
    if (!tx::test::bind_mount(world.source(), world.root() / "alias")) return "no bind mount";
    world.start(world.copy_args({world.source() / "a.txt"}, world.root() / "alias"));
    const json::Value outcome = outcome_of(world.reply());
    if (outcome["message"] != "Source and destination are the same item") return outcome.dump();
    return tx::test::read_file(world.source() / "a.txt") == "data" ? std::string() : "changed";
  });
  if (!answer) GTEST_SKIP() << "no private mount namespace";
  EXPECT_EQ(*answer, "");
}

TEST_F(CopyMounts, ACopyIntoItsOwnSubtreeThroughABindMountIsRefused) {
  const auto answer = tx::test::in_private_mounts([]() -> std::string {
    struct World : CopyWorld {} world;
    fs::create_directories(world.source() / "tree" / "sub");
    write_file(world.source() / "tree" / "a.txt", "data");
    if (!tx::test::bind_mount(world.source() / "tree" / "sub", world.root() / "elsewhere")) {
      return "no bind mount";
    }
    world.start(world.copy_args({world.source() / "tree"}, world.root() / "elsewhere"));
    const json::Value outcome = outcome_of(world.reply());
    const std::string expected = (world.root() / "elsewhere" / "tree").string() +
                                 ": choose a destination outside " + (world.source() / "tree").string();
    if (outcome["message"] != "Copy was not started: destination is inside a selected source folder" ||
        outcome["failed_items"][0] != expected) {
      return outcome.dump();
    }
    return fs::is_empty(world.source() / "tree" / "sub") ? std::string() : "written";
  });
  if (!answer) GTEST_SKIP() << "no private mount namespace";
  EXPECT_EQ(*answer, "");
}

}  // namespace
}  // namespace tx::copyplan::test
