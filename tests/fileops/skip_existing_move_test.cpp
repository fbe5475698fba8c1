// The move that leaves existing items alone: merging, skipping, links moved
// as links and existence judged without following them, sources that are
// their own destination or hold it, the admission and cancel stops, and the
// move across file systems, killed half-way too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fileops/skip_existing_move.h"
#include "json/value.h"
#include "operations/operations_fixture.h"
#include "test_support/files.h"
#include "test_support/private_mounts.h"
#include "test_support/temp_dir.h"
#include "test_support/wait_deadline.h"

namespace tx::fileops {
namespace {

namespace fs = std::filesystem;
using operations::test::OperationsWorld;
using records::FileOperationOutcome;

// Works on a copy. A folder's entries come in no fixed order, so tests sort both the expected and
// the actual paths.
std::vector<std::string> sorted(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  return texts;
}

// Runs the move under the id "move-1" in the given world. Taking the world as a parameter lets
// tests without the fixture, such as those in a child process, use it too.
FileOperationOutcome move_in(OperationsWorld& world, const std::vector<std::string>& sources,
                             const std::string& destination) {
  // An existing control is used as it is, so a cancel made before the move still counts. A test
  // that wants a fresh one for a second move must unregister the id first.
  auto control = world.registry_.get_operation_control("move-1");
  if (!control) control = *world.registry_.register_operation_control("move-1");
  return move_items_skipping_existing(
      {.app = world.app(), .registry = world.registry_, .op_id = "move-1", .control = *control},
      sources, destination);
}

class SkipExistingMove : public ::testing::Test, public OperationsWorld {
 protected:
  FileOperationOutcome move(const std::vector<std::string>& sources, const std::string& into) {
    return move_in(*this, sources, into);
  }
  std::string at(std::string_view name) const { return (dir_.path() / name).string(); }
  // Creates the parent folders too, so a test can name a deep file without preparing its tree.
  void file(std::string_view name, std::string_view content = "x") {
    fs::create_directories(fs::path(at(name)).parent_path());
    tx::test::write_file(at(name), content);
  }
  tx::test::TempDir dir_;
};

TEST_F(SkipExistingMove, AnEmptySelectionMovesNothingAndCountsOne) {
  const FileOperationOutcome outcome = move({}, at("out"));
  // Compares the whole text, which also fixes the order of the fields and that empty lists are
  // written as [] and not left out.
  EXPECT_EQ(json::to_text(outcome),
            R"x({"completed_sources":[],"success":true,"message":"Moved 0 item(s), skipped 0 existing item(s)",)x"
            R"("files_processed":0,"files_failed":0,"partial_success":false,"failed_items":[],"user_cancelled":false})");
}

// Three names are taken at the destination: b, sub/d and e, where a file stands in the folder's
// way and the folder is skipped as one item. The three files moved are a, sub/c and deep/er/f. The
// empty folder is moved and listed as completed, but the message does not count it.
TEST_F(SkipExistingMove, FoldersMergeAndExistingItemsStayWhereTheyAre) {
  file("src/a", "a");
  file("src/b", "new b");
  file("src/sub/c", "c");
  file("src/sub/d", "new d");
  file("src/e/inside", "e");
  file("src/deep/er/f", "f");
  fs::create_directory(at("src/empty"));
  file("out/src/b", "old b");
  file("out/src/sub/d", "old d");
  file("out/src/e", "a file where the folder would go");

  const FileOperationOutcome outcome = move({at("src")}, at("out"));
  EXPECT_TRUE(outcome.success);
  EXPECT_EQ(outcome.message, "Moved 3 item(s), skipped 3 existing item(s)");
  // A folder is listed once nothing is left in it, hence deep/er, deep and empty. src and sub are
  // missing because they still hold skipped items.
  EXPECT_EQ(sorted(*outcome.completed_sources),
            sorted({at("src/a"), at("src/sub/c"), at("src/deep/er/f"), at("src/deep/er"),
                    at("src/deep"), at("src/empty")}));
  EXPECT_EQ(tx::test::read_file(at("out/src/b")), "old b");
  EXPECT_EQ(tx::test::read_file(at("out/src/sub/d")), "old d");
  EXPECT_EQ(tx::test::read_file(at("out/src/deep/er/f")), "f");
  EXPECT_TRUE(fs::is_directory(at("out/src/empty")));
  // What stays behind is exactly the skipped items and the folder that still holds one.
  EXPECT_EQ(tx::test::names_in(at("src")), (std::vector<std::string>{"b", "e", "sub"}));
  EXPECT_EQ(tx::test::names_in(at("src/sub")), std::vector<std::string>{"d"});
  EXPECT_EQ(tx::test::read_file(at("src/e/inside")), "e");
}

TEST_F(SkipExistingMove, LinksMoveAsLinksAndATakenNameIsTakenByALinkToo) {
  file("outside/kept", "kept");
  fs::create_directories(at("src"));
  // A link to a folder with content: a move that followed it would take "kept" out of its place.
  fs::create_directory_symlink(at("outside"), at("src/to-folder"));
  fs::create_symlink(at("nowhere"), at("src/dangling"));
  file("src/x", "x");
  fs::create_directories(at("out/src"));
  // The link at the taken name leads nowhere. A check that follows links would call the name free,
  // and the move would then replace the link.
  fs::create_symlink(at("nowhere-either"), at("out/src/x"));

  const FileOperationOutcome outcome = move({at("src")}, at("out"));
  EXPECT_EQ(outcome.message, "Moved 2 item(s), skipped 1 existing item(s)");
  EXPECT_EQ(fs::read_symlink(at("out/src/to-folder")), at("outside"));
  EXPECT_EQ(fs::read_symlink(at("out/src/dangling")), at("nowhere"));
  // The folder behind the link still has its file, so the link was not entered.
  EXPECT_EQ(tx::test::names_in(at("outside")), std::vector<std::string>{"kept"});
  EXPECT_EQ(tx::test::read_file(at("src/x")), "x");
  EXPECT_EQ(fs::read_symlink(at("out/src/x")), at("nowhere-either"));
}

TEST_F(SkipExistingMove, SourcesThatAreTheirDestinationOrHoldItStayWhole) {
  fs::create_directories(at("dir/empty"));
  file("dir/s/inner/f", "f");
  file("other/g", "g");
  // dir/empty moved into dir would land on itself. That counts as an existing item, not as a
  // failure, and other/g is still moved in the same run.
  const FileOperationOutcome into_itself = move({at("dir/empty"), at("other/g")}, at("dir"));
  EXPECT_EQ(into_itself.failed_items, std::vector<std::string>{});
  EXPECT_EQ(into_itself.message, "Moved 1 item(s), skipped 1 existing item(s)");
  EXPECT_TRUE(fs::is_directory(at("dir/empty")));

  // Without this, move_in would find the first run's control and use it again.
  registry_.unregister_operation("move-1");
  // dir/s would have to become dir/s/inner/s, a place inside itself, and "/" has no last name to
  // take along. Each source is refused with its own text and nothing is processed.
  const FileOperationOutcome below = move({at("dir/s"), "/"}, at("dir/s/inner"));
  EXPECT_EQ(below.failed_items,
            (std::vector<std::string>{at("dir/s") + ": Destination is inside the source folder",
                                      "/: Invalid source path"}));
  EXPECT_EQ(below.message, "Move completed with 2 failure(s), 0 item(s) processed, 0 existing item(s) skipped");
  // The refused move has left no half-made folder in the destination.
  EXPECT_EQ(tx::test::names_in(at("dir/s/inner")), std::vector<std::string>{"f"});
}

TEST_F(SkipExistingMove, ACancelOrAClosingApplicationStopsTheMove) {
  file("src/a");
  file("src/b");
  const auto control = *registry_.register_operation_control("move-1");
  // Cancelled before the move starts; move_in finds this control by its id and passes it on.
  control.cancel();
  const FileOperationOutcome cancelled = move({at("src")}, at("out"));
  // A cancel is no failure: files_failed stays 0 and failed_items is empty, while success is
  // false.
  EXPECT_EQ(json::to_text(cancelled),
            R"({"completed_sources":[],"success":false,"message":"Move cancelled by user",)"
            R"("files_processed":0,"files_failed":0,"partial_success":false,"failed_items":[],"user_cancelled":true})");
  registry_.unregister_operation("move-1");
  // Registered before the close state is stored, so move_in has a control to reuse and the closing
  // is met by the move itself.
  static_cast<void>(registry_.register_operation_control("move-1"));
  registry_.store_close_state(operations::AppCloseState::CloseCommitted);
  const FileOperationOutcome closing = move({at("src")}, at("out"));
  EXPECT_EQ(closing.message, "Move cancelled by user");
  // The message is the same as for a cancel by the user; only this entry tells the two apart.
  EXPECT_EQ(closing.failed_items, std::vector<std::string>{"Application is closing"});
  EXPECT_TRUE(closing.user_cancelled);
  EXPECT_EQ(tx::test::names_in(at("src")), (std::vector<std::string>{"a", "b"}));
}

// An empty folder counts as one item, a folder with content counts only what is in it, and a
// missing path still counts as one.
TEST(SkipExistingMoveLeaves, CountsWhatProgressCounts) {
  const tx::test::TempDir dir;
  fs::create_directories(dir.path() / "tree" / "empty");
  fs::create_directories(dir.path() / "tree" / "sub");
  tx::test::write_file(dir.path() / "tree" / "sub" / "a", "a");
  tx::test::write_file(dir.path() / "tree" / "b", "b");
  // The link leads back to the tree that holds it, so a count that followed links would go round
  // in circles.
  fs::create_directory_symlink(dir.path() / "tree", dir.path() / "tree" / "loop");
  EXPECT_EQ(count_leaf_items((dir.path() / "tree").string()), 4u);  // empty, a, b, loop
  EXPECT_EQ(count_leaf_items((dir.path() / "tree" / "b").string()), 1u);
  EXPECT_EQ(count_leaf_items((dir.path() / "missing").string()), 1u);
}

// Two file systems of their own; the application is made in the child
// that sees them.
class AcrossFileSystems : public ::testing::Test {
 protected:
  // The folders must exist before mount_both, which uses them as mount points.
  AcrossFileSystems() {
    fs::create_directories(dir_.path() / "a");
    fs::create_directories(dir_.path() / "b");
  }
  std::string at(std::string_view name) const { return (dir_.path() / name).string(); }
  // Two separate tmpfs mounts, though of the same kind, are two file systems, so a rename from a
  // to b fails and the move has to copy.
  bool mount_both() const {
    return tx::test::mount_tmpfs(dir_.path() / "a", false, "64m") &&
           tx::test::mount_tmpfs(dir_.path() / "b", false, "64m");
  }
  tx::test::TempDir dir_;
};

TEST_F(AcrossFileSystems, FilesAreCopiedWithModeAndTimesAndLinksStayLinks) {
  // The mounts are seen only inside this call, so the checks are made there and come back as one
  // text for the test to compare.
  const auto answer = tx::test::in_private_mounts([&]() -> std::string {
    if (!mount_both()) return "mount failed";
    fs::create_directories(at("a/src/sub"));
    tx::test::write_file(at("a/src/sub/f"), "content");
    ::chmod(at("a/src/sub/f").c_str(), 0640);
    // The first entry is the access time, the second the modification time. Only the whole seconds
    // of the second, 1100000000, are compared below.
    const struct timespec times[2] = {{1'000'000'000, 0}, {1'100'000'000, 500}};
    ::utimensat(AT_FDCWD, at("a/src/sub/f").c_str(), times, 0);
    // A relative target, which must arrive letter for letter and not rewritten or resolved.
    fs::create_symlink("sub/f", at("a/src/link"));
    OperationsWorld world;
    const FileOperationOutcome outcome = move_in(world, {at("a/src")}, at("b"));
    struct stat moved {};
    ::lstat(at("b/src/sub/f").c_str(), &moved);
    // The mask keeps the permission bits and drops the file type. The last field is 0 when the
    // source folder is gone.
    return outcome.message + "|" + tx::test::read_file(at("b/src/sub/f")) + "|" +
           std::to_string(moved.st_mode & 07777) + "|" + std::to_string(moved.st_mtim.tv_sec) + "|" +
           fs::read_symlink(at("b/src/link")).string() + "|" + std::to_string(fs::exists(at("a/src")));
  });
  if (!answer) GTEST_SKIP() << "no private mount namespace";
  // to_string writes decimal, so mode 0640 appears as 416 on both sides.
  EXPECT_EQ(*answer, "Moved 2 item(s), skipped 0 existing item(s)|content|" + std::to_string(0640) +
                         "|1100000000|sub/f|0");
}

// Killed half-way, every file is whole at its source or its destination.
TEST_F(AcrossFileSystems, AMoveKilledHalfWayLeavesEveryFileWholeSomewhere) {
  // 60 files of 256 KiB are 15 MiB, which fits the 64 MiB of each mount.
  constexpr int kFiles = 60;
  const std::string content(256 * 1024, 'm');
  const auto answer = tx::test::in_private_mounts([&]() -> std::string {
    if (!mount_both()) return "mount failed";
    fs::create_directories(at("a/src"));
    for (int n = 0; n < kFiles; ++n) tx::test::write_file(at("a/src/f" + std::to_string(n)), content);
    // The pipe lets the mover tell its parent that it is held, so the kill does not depend on
    // timing.
    int paused[2];
    if (::pipe2(paused, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t mover = ::fork();
    if (mover == 0) {
      // Held half-way: its first report (sent once a file has moved) asks
      // for a pause, and the pause says when it holds.
      OperationsWorld world;
      const auto control = *world.registry_.register_operation_control("move-1");
      // The first progress event sets the pause flag from inside the move. The move then stops at
      // its next pause point and sends the acknowledgement, which is passed on as one byte.
      world.on_event_ = [&](const shell::EmittedEvent& event) {
        if (event.event == "op-progress") control.paused().store(true);
        if (event.event != "operation-paused-ack") return;
        [[maybe_unused]] const ssize_t wrote = ::write(paused[1], "p", 1);
      };
      // The move is expected to stay held here until the kill. Should it return, the _exit ends
      // the child without running the rest of the test a second time.
      move_in(world, {at("a/src")}, at("b"));
      ::_exit(0);
    }
    ::close(paused[1]);
    // The parent has closed its own write end, so a mover that dies early ends the wait with a
    // hang-up and no POLLIN, and was_held is false.
    const bool was_held =
        (tx::test::wait_for_fd(paused[0], POLLIN, std::chrono::steady_clock::now() + tx::test::wait_deadline()) &
         POLLIN) != 0;
    ::close(paused[0]);
    ::kill(mover, SIGKILL);
    ::waitpid(mover, nullptr, 0);
    // Returns only after the kill and the waitpid, so no mover is left behind on this path either.
    if (!was_held) return "the mover's pause never came; ";
    // Problems are gathered and not asserted, so one run names every torn or lost file.
    std::string problems;
    int at_destination = 0;
    for (int n = 0; n < kFiles; ++n) {
      const std::string name = "f" + std::to_string(n);
      // A file may be whole on both sides, copied but not yet removed from the source; it is lost
      // only when it is on neither.
      const bool whole_at_source = fs::exists(at("a/src/" + name)) &&
                                   tx::test::read_file(at("a/src/" + name)) == content;
      const bool there = fs::exists(at("b/src/" + name));
      if (there) ++at_destination;
      // A file under its final name must be complete, so a partial copy must not be visible there.
      if (there && tx::test::read_file(at("b/src/" + name)) != content) problems += name + " torn; ";
      if (!there && !whole_at_source) problems += name + " lost; ";
    }
    // Catches a partial copy left under some other name in the destination folder.
    for (const std::string& name : tx::test::names_in(at("b/src")))
      if (!name.starts_with("f")) problems += "left " + name + "; ";
    // With none or all 60 moved, the kill would have proved nothing about the middle of a move.
    if (at_destination == 0 || at_destination == kFiles) problems += "not killed half-way; ";
    return problems;
  });
  if (!answer) GTEST_SKIP() << "no private mount namespace";
  EXPECT_EQ(*answer, "");
}

}  // namespace
}  // namespace tx::fileops
