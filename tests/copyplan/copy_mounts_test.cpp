// Faults that need mounts of their own: a full file system in the middle of
// a file, and a destination that is the source (or lies in it) through a
// bind mount, which no path comparison can see. Each runs as root in a
// child with a private mount namespace, so nothing outside ever sees them.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "copyplan/copy_fixture.h"
#include "fileops/file_data_copy.h"
#include "fileops/free_space.h"
#include "fileops/shell_error_text.h"

namespace tx::copyplan::test {
namespace {

using tx::test::write_file;

// Runs in the death-test child: a private mount namespace, then the
// scenario; the exit code says whether it held, stderr says what did not.
[[noreturn]] void in_private_mounts(const std::function<std::string()>& scenario) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "no private mount namespace\n");
    ::_exit(2);
  }
  const std::string failure = scenario();
  std::fprintf(stderr, "%s\n", failure.c_str());
  ::_exit(failure.empty() ? 0 : 1);
}

void mount_small_tmpfs(const fs::path& at, const char* size) {
  fs::create_directories(at);
  const std::string options = std::string("size=") + size;
  if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) ::_exit(3);
}

void bind(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(3);
}

class CopyMounts : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
  }
};

TEST_F(CopyMounts, AFullFileSystemMidFileLeavesNoNameAndGivesTheSpaceBack) {
  EXPECT_EXIT(in_private_mounts([] {
    tx::test::TempDir dir;
    const fs::path small = dir.path() / "small";
    mount_small_tmpfs(small, "2m");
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
  }),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(CopyMounts, ACopyOntoItselfThroughABindMountIsTheSameItem) {
  EXPECT_EXIT(in_private_mounts([] {
    struct World : CopyWorld {} world;
    write_file(world.source() / "a.txt", "data");
    bind(world.source(), world.root() / "alias");
    world.start(world.copy_args({world.source() / "a.txt"}, world.root() / "alias"));
    const json::Value outcome = outcome_of(world.reply());
    if (outcome["message"] != "Source and destination are the same item") return outcome.dump();
    return tx::test::read_file(world.source() / "a.txt") == "data" ? std::string() : "changed";
  }),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(CopyMounts, ACopyIntoItsOwnSubtreeThroughABindMountIsRefused) {
  EXPECT_EXIT(in_private_mounts([] {
    struct World : CopyWorld {} world;
    fs::create_directories(world.source() / "tree" / "sub");
    write_file(world.source() / "tree" / "a.txt", "data");
    bind(world.source() / "tree" / "sub", world.root() / "elsewhere");
    world.start(world.copy_args({world.source() / "tree"}, world.root() / "elsewhere"));
    const json::Value outcome = outcome_of(world.reply());
    const std::string expected = (world.root() / "elsewhere" / "tree").string() +
                                 ": choose a destination outside " + (world.source() / "tree").string();
    if (outcome["message"] != "Copy was not started: destination is inside a selected source folder" ||
        outcome["failed_items"][0] != expected) {
      return outcome.dump();
    }
    return fs::is_empty(world.source() / "tree" / "sub") ? std::string() : "written";
  }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tx::copyplan::test
