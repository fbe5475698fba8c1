// Faults that need mounts of their own: a full file system in the middle of
// a file, and a destination that is the source (or lies in it) through a
// bind mount, which no path comparison can see. Each runs as root in a
// child with a private mount namespace, so nothing outside ever sees them;
// the child answers what did not hold, or the empty text.
#include <unistd.h>

#include "copyplan/copy_fixture.h"
#include "copyplan/sync_copy.h"
#include "fileops/file_data_copy.h"
#include "fileops/free_space.h"
#include "fileops/shell_error_text.h"
#include "test_support/private_mounts.h"

namespace tx::copyplan::test {
namespace {

using tx::test::write_file;

// Not derived from CopyWorld, unlike the other fixtures: a test that needs a world builds it
// inside the function run in the child, after the private mounts exist. A skip in SetUp also keeps
// the test body from running.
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
    // 4 MiB (4,194,304 bytes) against a file system of 2 MiB, so the space runs out after part of
    // the data is written.
    write_file(dir.path() / "big.bin", std::string(4U << 20, 'x'));
    // Taken before the copy and compared after its failure. An equal value shows that no blocks
    // are still held, which an empty folder alone would not prove, as an unlinked open file keeps
    // its space.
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
  // No value means the child could not get its own mounts, which skips the test. Any text other
  // than the empty one is a failure and is printed by the comparison.
  if (!answer) GTEST_SKIP() << "no private mount namespace";
  EXPECT_EQ(*answer, "");
}

TEST_F(CopyMounts, ACopyOntoItselfThroughABindMountIsTheSameItem) {
  const auto answer = tx::test::in_private_mounts([]() -> std::string {
    struct World : CopyWorld {} world;
    write_file(world.source() / "a.txt", "data");
    if (!tx::test::bind_mount(world.source(), world.root() / "alias")) return "no bind mount";
    // The target would be alias/a.txt, which is the very file being read, so the content is
    // checked afterwards as well as the message.
    world.start(world.copy_args({world.source() / "a.txt"}, world.root() / "alias"));
    const json::Value outcome = outcome_of(world.reply());
    // Hands back the whole outcome, so that a failure in the child shows in the parent what was
    // answered.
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
    // Only the inner folder is mounted, so elsewhere/tree is really source/tree/sub/tree, and a
    // copy would be writing into the tree it is walking.
    if (!tx::test::bind_mount(world.source() / "tree" / "sub", world.root() / "elsewhere")) {
      return "no bind mount";
    }
    world.start(world.copy_args({world.source() / "tree"}, world.root() / "elsewhere"));
    const json::Value outcome = outcome_of(world.reply());
    // The failed item names the target by the path the caller used, through the mount, and not by
    // its place inside the source.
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

// The preflight, a copy-as and a synchronisation copy see the same object
// and the own subtree through a bind mount as the copy does.
TEST_F(CopyMounts, EveryStartSeesItsSourceThroughABindMount) {
  const auto answer = tx::test::in_private_mounts([]() -> std::string {
    struct World : CopyWorld {} world;
    fs::create_directories(world.source() / "tree" / "sub");
    write_file(world.source() / "a.txt", "data");
    if (!tx::test::bind_mount(world.source(), world.root() / "alias") ||
        !tx::test::bind_mount(world.source() / "tree" / "sub", world.root() / "elsewhere")) {
      return "no bind mount";
    }
    std::string failures;
    // Collects each mismatch and goes on, so one run reports every start that failed. Only the
    // text received is kept, not the one wanted.
    const auto expect = [&](const std::string& got, const std::string& wanted) {
      if (got != wanted) failures += got + " | ";
    };
    const std::string source = (world.source() / "a.txt").string();
    const std::string alias = (world.root() / "alias").string();
    const std::string elsewhere = (world.root() / "elsewhere").string();
    // The preflight answers this with an error reply, whereas the copy-as below gives an outcome
    // with a message; the two checks therefore read the reply differently.
    expect(world.run("preflight_local_copy_v2", {{"sources", {source}}, {"destination", alias}, {"opId", "p-1"}}),
           "err Copy was not started: source and destination are the same item");
    expect(world.run("preflight_local_copy_v2",
                     {{"sources", {(world.source() / "tree").string()}}, {"destination", elsewhere}, {"opId", "p-2"}}),
           "err Copy was not started: destination is inside a selected source folder");
    // The new name equals the source's own, which makes the target the source itself. With another
    // name in the same folder it would be an ordinary copy.
    world.start({{"source", source}, {"destination", alias}, {"newName", "a.txt"}, {"opId", "copy-1"}},
                "copy_item_as_v2");
    expect(outcome_of(world.reply())["message"].get<std::string>(), "Source and destination are the same item");
    // The new name differs from "tree" on purpose of the check: the refusal depends on where the
    // destination folder lies, not on the name.
    world.start({{"source", (world.source() / "tree").string()}, {"destination", elsewhere}, {"newName", "t"},
                 {"opId", "copy-1"}},
                "copy_item_as_v2");
    expect(outcome_of(world.reply())["message"].get<std::string>(),
           "Copy was not started: destination is inside a selected source folder");
    const std::string id = "sync-1";
    // run_sync_copy is called directly and not through a command, so the test registers the
    // operation itself and passes the control along. The registration has to succeed, as its
    // result is dereferenced unchecked.
    const auto control = *world.registry_.register_operation_control(id);
    const CopyStart start{world.app(), world.registry_, world.planning(), id, control};
    // A synchronisation action gives the full target path with the file's name, where the commands
    // above take a folder.
    const std::vector<SyncCopyAction> onto_itself{{source, alias + "/a.txt"}};
    auto same = run_sync_copy(start, onto_itself, false, records::LocalCopyConflictPolicy::Prompt);
    // A copy that goes through yields "copied", which cannot match the wanted text and so is
    // reported as a failure.
    expect(same ? "copied" : same.error().text(), "Source and destination are the same item: " + source);
    const std::vector<SyncCopyAction> inside{{(world.source() / "tree").string(), elsewhere + "/tree"}};
    auto below = run_sync_copy(start, inside, false, records::LocalCopyConflictPolicy::Prompt);
    expect(below ? "copied" : below.error().text(),
           "Copy was not started: destination is inside a selected source folder");
    // Looks at the folder by its original path, after all the starts, so a write by any of them
    // through the mount would show.
    if (!fs::is_empty(world.source() / "tree" / "sub")) failures += "written";
    return failures;
  });
  if (!answer) GTEST_SKIP() << "no private mount namespace";
  EXPECT_EQ(*answer, "");
}

// A preflight whose plan spills onto a full plans root says why, leaves no
// session and no registration.
TEST_F(CopyMounts, APreflightSpillThatFillsThePlansRootLeavesNoSession) {
  const auto answer = tx::test::in_private_mounts([]() -> std::string {
    struct World : CopyWorld {
      // A limit of two entries in memory against a tree of 1001 items, so the plan cannot stay in
      // memory and has to be written out.
      World() : CopyWorld({.memory_entries = 2}) {}
    } world;
    const fs::path tree = world.source() / "tree";
    fs::create_directories(tree);
    // Names of 101 to 103 characters, 102,890 bytes in all. The written plan must outgrow the
    // 262,144 bytes of the mount below, so fewer files or shorter names could let it fit and the
    // fault would not occur.
    for (int n = 0; n < 1000; ++n) write_file(tree / (std::string(100, 'n') + std::to_string(n)), "");
    // A mount point must exist before the mount. Mounting on the parent means the plans folder
    // itself is made on the small file system, while the source and the destination stay outside
    // it and keep their space.
    fs::create_directories(world.plans().parent_path());
    if (!tx::test::mount_tmpfs(world.plans().parent_path(), false, "256k")) return "no tmpfs";
    const std::string reply = world.run(
        "preflight_local_copy_v2",
        {{"sources", {tree.string()}}, {"destination", world.destination().string()}, {"opId", "copy-1"}});
    if (reply != "err Failed to write copy plan: No space left on device (os error 28)") return reply;
    // The failed spill must take its partly written session with it, or the full plans root would
    // stay full.
    if (!tx::test::names_in(world.plans()).empty()) return std::string("a session is left");
    if (world.registry_.get_operation_control("copy-1")) return std::string("still registered");
    return std::string();
  });
  if (!answer) GTEST_SKIP() << "no private mount namespace";
  EXPECT_EQ(*answer, "");
}

}  // namespace
}  // namespace tx::copyplan::test
