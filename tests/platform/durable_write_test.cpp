/*
 * Checks that a file's content is replaced through a temporary that takes the target's name only
 * once it is complete, so a reader or a crash meets the old content or the new. The parameterized
 * tests run with unnamed and with named temporaries, and nearly all of them also list the folder
 * to see that nothing stays behind. Killed writers are played by a forked child that raises
 * SIGKILL in the hook just before the rename. That hook and the choice of temporary are
 * process-wide, so they are reset after use.
 */
#include "platform/durable_write.h"
#include "platform/temporary_export.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx::platform {
namespace {

namespace fs = std::filesystem;

using test::names_in;
using test::read_file;

// Both ways a temporary can come to be: unnamed (O_TMPFILE) and named.
class DurableWriteTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { testing::force_named_temporaries(GetParam()); }
  void TearDown() override {
    testing::force_named_temporaries(false);
    testing::set_before_rename_hook(nullptr);
  }
  test::TempDir dir;
};

TEST_P(DurableWriteTest, ReplacesContentWithExactlyTheModeAndLeavesNothingBeside) {
  const fs::path target = dir.path() / "notes.txt";
  ASSERT_TRUE(write_file_durably(target, "first", 0600));
  // The second write asks for another mode than the file has, so a mode carried over from the old
  // file would show.
  ASSERT_TRUE(write_file_durably(target, "second", 0640));
  EXPECT_EQ(read_file(target), "second");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"notes.txt"});
}

TEST_P(DurableWriteTest, ANameOfTheLongestLegalLengthIsRewritten) {
  // 255 bytes is the longest file name on common Linux file systems, so a temporary named by
  // adding something to the target's name would not fit.
  const fs::path target = dir.path() / std::string(255, 'n');
  ASSERT_TRUE(write_file_durably(target, "one", 0600));
  auto rewritten = write_file_durably(target, "two", 0600);
  ASSERT_TRUE(rewritten) << rewritten.error().text();
  EXPECT_EQ(read_file(target), "two");
  EXPECT_EQ(names_in(dir.path()).size(), 1u);
}

TEST_P(DurableWriteTest, AWriterKilledBeforeTheRenameLeavesTheOldContentAndNoLeftoverAfterTheNextWrite) {
  const fs::path target = dir.path() / "state.json";
  ASSERT_TRUE(write_file_durably(target, "old", 0600));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Set in the child only, so the parent's own writes go on normally. SIGKILL cannot be caught,
    // so no destructor or cleanup runs and the temporary stays as after a real crash.
    testing::set_before_rename_hook([] { ::raise(SIGKILL); });
    (void)write_file_durably(target, "new", 0600);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Makes sure the child died in the hook. A child that got past the rename would have left
  // through _exit, and the checks below would prove nothing.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(read_file(target), "old");
  // Two names are expected in both modes, so even a temporary that starts unnamed has a name by
  // the time of the rename.
  EXPECT_EQ(names_in(dir.path()).size(), 2u) << "the killed writer's temporary";

  // The next write to the same target also clears away what the killed writer left.
  ASSERT_TRUE(write_file_durably(target, "newer", 0600));
  EXPECT_EQ(read_file(target), "newer");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

TEST_P(DurableWriteTest, APendingFileReplacesALinkAtItsNameAndNeverWritesThroughIt) {
  const fs::path elsewhere = dir.path() / "elsewhere.txt";
  std::ofstream(elsewhere) << "theirs";
  const fs::path target = dir.path() / "mine.txt";
  fs::create_symlink(elsewhere, target);
  auto file = PendingFile::create(target, 0644);
  ASSERT_TRUE(file) << file.error().text();
  ASSERT_TRUE(file->write("ours"));
  ASSERT_TRUE(file->flush());
  // The rename replaces the link itself. Opening the target and writing to it would have followed
  // the link and changed elsewhere.txt.
  ASSERT_TRUE(file->publish());
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(read_file(target), "ours");
  EXPECT_EQ(read_file(elsewhere), "theirs");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"elsewhere.txt", "mine.txt"}));
}

TEST_P(DurableWriteTest, APendingFileNamedOnlyWhileItsNameIsFreeAndDroppedWithoutATrace) {
  const fs::path target = dir.path() / "new.txt";
  fs::create_symlink(dir.path() / "nowhere", target);  // a dangling link takes the name too
  {
    auto file = PendingFile::create(target, 0644);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("late"));
    // Unlike publish, this refuses a name that is taken. The file then goes out of scope
    // unpublished and must take its temporary with it.
    const auto published = file->publish_new();
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error().os_code(), EEXIST);
  }
  EXPECT_TRUE(fs::is_symlink(target));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"new.txt"});
  {
    auto unpublished = PendingFile::create(dir.path() / "never.txt", 0644);
    ASSERT_TRUE(unpublished);
    ASSERT_TRUE(unpublished->write("dropped"));
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"new.txt"});
  fs::remove(target);
  // With the link gone the name is free, and the same steps now succeed.
  auto file = PendingFile::create(target, 0644);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write("first"));
  ASSERT_TRUE(file->publish_new());
  EXPECT_EQ(read_file(target), "first");
}

INSTANTIATE_TEST_SUITE_P(UnnamedAndNamed, DurableWriteTest, ::testing::Values(false, true));

TEST(DurableWrite, ALiveWritersTemporaryAndOtherFilesStay) {
  test::TempDir dir;
  const fs::path target = dir.path() / "state.json";
  ASSERT_TRUE(write_file_durably(target, "old", 0600));
  // Made as a killed writer would have, but still locked by a live one.
  testing::force_named_temporaries(true);
  // Set before the fork, so the child inherits it. The parent must clear it before its own next
  // write, or that write would kill the test.
  testing::set_before_rename_hook([] { ::raise(SIGKILL); });
  const pid_t child = ::fork();
  if (child == 0) {
    (void)write_file_durably(target, "x", 0600);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  testing::force_named_temporaries(false);
  testing::set_before_rename_hook(nullptr);
  std::string temporary;
  // The folder holds only state.json and the leftover, so the other name is the temporary.
  for (const auto& name : names_in(dir.path()))
    if (name != "state.json") temporary = name;
  ASSERT_FALSE(temporary.empty());
  const int held = ::open((dir.path() / temporary).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // The lock plays the live writer. An flock belongs to this one open of the file, so the cleanup,
  // which opens it anew, meets the lock even inside the same process.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // Looks like a temporary but does not belong to state.json, so both cleanups below have to leave
  // it.
  std::ofstream(dir.path() / ".tx-unrelated.tmp") << "mine";

  ASSERT_TRUE(write_file_durably(target, "new", 0600));
  ::close(held);
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{temporary, ".tx-unrelated.tmp", "state.json"}));
  // The descriptor is closed by now and its lock gone with it, so the same temporary counts as
  // stale and is removed.
  remove_stale_temporaries(target);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".tx-unrelated.tmp", "state.json"}));
}

TEST(DurableWrite, APathWithANulIsRefusedBeforeAnythingIsTouched) {
  test::TempDir dir;
  const fs::path sibling = dir.path() / ".bashrc";
  std::ofstream(sibling) << "keep me";
  // Appended as a counted string, since a plain "\0" literal would add nothing. A system call
  // would cut the path at the NUL and work on a name the caller did not give, hence EINVAL up
  // front.
  const std::string path = (dir.path() / "bashrc").string() + std::string(1, '\0');
  auto written = write_file_durably(fs::path(path), "x", 0600);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().os_code(), EINVAL);
  EXPECT_EQ(read_file(sibling), "keep me");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{".bashrc"});
}

TEST(DurableWrite, AMissingFolderFailsWithTheSystemsText) {
  test::TempDir dir;
  auto written = write_file_durably(dir.path() / "absent" / "file", "x", 0600);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(written.error().text(), "No such file or directory (os error 2)");
}

TEST(DurableWrite, AMoveWithoutReplacementKeepsWhateverIsAtTheTarget) {
  test::TempDir dir;
  test::write_file(dir.path() / "from", "new");
  test::write_file(dir.path() / "taken", "old");
  // A check that follows links would call this name free; the move has to see the link itself and
  // refuse.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  for (const char* target : {"taken", "dangling"}) {
    const auto moved = move_file_write_through(dir.path() / "from", dir.path() / target);
    ASSERT_FALSE(moved.has_value()) << target;
    EXPECT_EQ(moved.error().os_code(), EEXIST);
  }
  EXPECT_EQ(read_file(dir.path() / "taken"), "old");
  // Also shows that the two refused moves left the source in place, since it can still be moved
  // here.
  ASSERT_TRUE(move_file_write_through(dir.path() / "from", dir.path() / "free").has_value());
  EXPECT_EQ(read_file(dir.path() / "free"), "new");
  EXPECT_FALSE(fs::exists(dir.path() / "from"));
}

TEST(DurableWrite, ATemporaryExportThatCannotBeRemovedAddsItsFailure) {
  test::TempDir dir;
  test::write_file(dir.path() / "part", "x");
  EXPECT_EQ(remove_temporary_export(dir.path() / "part", "Export failed"), "Export failed");
  EXPECT_FALSE(fs::exists(dir.path() / "part"));
  // A folder cannot be removed as a file, which makes the cleanup fail on demand. The first
  // message is then kept, and the path and the system's text are added to it.
  fs::create_directory(dir.path() / "folder");
  EXPECT_EQ(remove_temporary_export(dir.path() / "folder", "Export failed"),
            "Export failed. Temporary export cleanup failed at " + (dir.path() / "folder").string() +
                ": Is a directory (os error 21)");
}

}  // namespace
}  // namespace tx::platform
