/*
 * Checks the in-use probe and the writer hold against a real second process. A forked child takes
 * hold of a fresh file in a chosen way, and the test then asks whether another process holds it,
 * by path or by descriptor. The child's constructor returns only once the hold is in place, so a
 * question put after it cannot come too early. Later tests take the hold that keeps writers off,
 * and try it with a forked writer before and after its release.
 */
#include "fileops/in_use_probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fileops/locking_process_holder.h"
#include "platform/file_handle.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx::fileops {
namespace {

using platform::FileHandle;
using test::Hold;
using test::HolderProcess;

class InUseProbe : public ::testing::Test {
 protected:
  InUseProbe() { test::write_file(file_, "content"); }

  test::TempDir temp_;
  // Built from temp_, so it must stay declared after it: members are initialised in declaration
  // order, and the constructor body then writes the file.
  std::string file_ = (temp_.path() / "item.txt").string();
};

TEST_F(InUseProbe, AnotherProcessWritingOrLockingHoldsTheFile) {
  const struct {
    Hold hold;
    bool held;
  } cases[] = {
      {Hold::ReadOpen, false},     {Hold::WriteOpen, true},    {Hold::ExclusiveFlock, true},
      {Hold::SharedFlock, true},   {Hold::RecordLock, true},   {Hold::OpenFileLock, true},
      {Hold::SharedWritableMap, true},
  };
  // A plain reader is the one row that does not count. A shared flock does count, although its
  // child opens the file read-only.
  for (const auto& row : cases) {
    HolderProcess holder(file_, row.hold);
    const FileHandle readable(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    // An O_PATH descriptor takes neither a lease nor a flock (both fail with EBADF), so the probe
    // must reach the same answer without using them on it.
    const FileHandle path_only(::open(file_.c_str(), O_PATH | O_CLOEXEC));
    EXPECT_EQ(is_held_by_another_process(file_), row.held) << test::hold_name(row.hold);
    EXPECT_EQ(is_held_by_another_process(readable.get()), row.held) << test::hold_name(row.hold);
    EXPECT_EQ(is_held_by_another_process(path_only.get()), row.held) << test::hold_name(row.hold);
    // end() also reaps the child, so its descriptors and locks are gone before the next question.
    holder.end();
    EXPECT_FALSE(is_held_by_another_process(file_)) << test::hold_name(row.hold) << " ended";
  }
}

TEST_F(InUseProbe, TheProbeLeavesTheCallersDescriptorAsItWas) {
  HolderProcess holder(file_, Hold::WriteOpen);
  const FileHandle readable(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
  // A signal other than the default 0 makes it visible if the probe changes the setting and fails
  // to put it back.
  ASSERT_EQ(::fcntl(readable.get(), F_SETSIG, SIGUSR2), 0);
  ASSERT_TRUE(is_held_by_another_process(readable.get()));
  EXPECT_EQ(::fcntl(readable.get(), F_GETSIG), SIGUSR2);
  EXPECT_EQ(::fcntl(readable.get(), F_GETLEASE), F_UNLCK);
  // No whole-file lock was left behind on it.
  const FileHandle other(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
  // A flock belongs to one open of a file, so a lock left on `readable` would refuse this separate
  // open even within one process. LOCK_NB makes that a failure instead of a hang.
  EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
}

TEST_F(InUseProbe, ThisProcessesOwnHoldsAndRunningProgramsDoNotCount) {
  const FileHandle writer(::open(file_.c_str(), O_RDWR | O_CLOEXEC));
  const FileHandle locker(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(locker.get(), LOCK_EX), 0);
  EXPECT_FALSE(is_held_by_another_process(file_));
  // A program's image refuses the lease like a writer would; nobody writes it.
  const std::string image = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_FALSE(is_held_by_another_process(image));
}

TEST_F(InUseProbe, OnlyRegularFilesCanBeHeld) {
  const std::filesystem::path dir = temp_.path();
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(file_, dir / "link");
  // The link's target is held while the link is asked about, so the false below shows that the
  // link is not followed.
  HolderProcess holder(file_, Hold::WriteOpen);
  EXPECT_FALSE(is_held_by_another_process((dir / "fifo").string()));
  EXPECT_FALSE(is_held_by_another_process(dir.string()));
  EXPECT_FALSE(is_held_by_another_process((dir / "link").string()));
  EXPECT_FALSE(is_held_by_another_process((dir / "missing").string()));
}

// What another process's open for writing, not waiting, meets: 0 when it
// was refused for now (EWOULDBLOCK), 1 when it opened the file.
int another_process_opens_for_writing(const std::string& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    // With O_NONBLOCK a conflicting lease refuses the open at once; without it the child would
    // wait for the lease to be given up.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    ::_exit(fd >= 0 ? 1 : errno == EWOULDBLOCK ? 0 : 2);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // 2 stands for an open that failed for another reason and -1 for a child ended by a signal, so
  // neither passes for a refusal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(InUseProbe, TheSoleOpenOfAFileHoldsWritersOffUntilLetGo) {
  // Stricter than the probe: ReadOpen does not count as holding the file, yet it prevents a sole
  // open.
  for (const Hold hold : {Hold::ReadOpen, Hold::WriteOpen, Hold::ExclusiveFlock, Hold::RecordLock}) {
    HolderProcess holder(file_, hold);
    const FileHandle readable(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(hold_off_writers_of_sole_open_file(readable.get())) << test::hold_name(hold);
  }
  {
    const FileHandle readable(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    // A second open by this same process is enough to fail as well.
    const FileHandle own_other(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(hold_off_writers_of_sole_open_file(readable.get()));
  }
  const FileHandle readable(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(hold_off_writers_of_sole_open_file(readable.get()));
  // Readers go on; a writer is refused, and the signal its attempt sends
  // this process does not end it.
  EXPECT_TRUE(FileHandle(::open(file_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)).valid());
  EXPECT_EQ(another_process_opens_for_writing(file_), 0);
  // The refused attempt did not end the hold; only after this call does the same open succeed.
  release_writer_hold(readable.get());
  EXPECT_EQ(another_process_opens_for_writing(file_), 1);
}

}  // namespace
}  // namespace tx::fileops
