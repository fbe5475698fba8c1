// The sweep of stale plan sessions on a fixed clock: only a day-old session
// of our shape whose owner is gone goes; and one left by a writer killed
// with SIGKILL goes once it is a day old.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "copyplan/copy_plan_file_fixture.h"
#include "copyplan/copy_plan_file_writer.h"
#include "copyplan/plan_session_sweep.h"
#include "test_support/wait_deadline.h"

namespace tx::copyplan::test {
namespace {

using namespace std::chrono_literals;
using tx::test::names_in;
using tx::test::TempDir;
using tx::test::write_file;
using Clock = std::chrono::system_clock;

// The manifests' last write, fixed so that the sweep's clock decides.
const Clock::time_point kWritten = Clock::time_point(std::chrono::seconds(1'700'000'000));

// Sets access and modification time alike, in whole seconds; kWritten has no fraction, so nothing
// is lost. A link is stamped itself rather than its target, which lets the link case below age the
// link and leave /etc/hostname alone.
void set_written(const fs::path& path, Clock::time_point when) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch());
  const timespec times[2] = {{seconds.count(), 0}, {seconds.count(), 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// The stamp must come after the write, because writing sets the manifest's time to now. The folder
// itself keeps the present time, far past the fixed clock, so the cases that expect removal also
// show that the manifest's time is the one that counts.
fs::path make_session(const fs::path& root, const std::string& name) {
  const fs::path folder = root / name;
  fs::create_directories(folder);
  write_file(folder / "manifest.bin", "TXPLAN2");
  set_written(folder / "manifest.bin", kWritten);
  return folder;
}

// A process id that was just in use and is no more.
pid_t gone_pid() {
  // Forks a child that ends at once and reaps it before returning. Without the wait the child
  // would linger as a zombie, whose id still counts as in use.
  const pid_t child = ::fork();
  // _exit skips the exit handlers and buffered output that the child inherited from the test
  // process.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST(PlanSessionSweep, OnlyADayOldSessionOfOursWhoseOwnerIsGoneIsRemoved) {
  const pid_t gone = gone_pid();
  // The parent is a running process other than this one; the test's own id has a case of its own.
  const pid_t live = ::getppid();
  struct Case {
    std::string what;
    std::string name;
    // Runs after make_session has built a whole session, to spoil it in one way; null leaves it
    // whole.
    void (*shape)(const fs::path& folder) = nullptr;
    // How far the sweep's clock stands past kWritten. Exactly 24h is old enough, 24h - 1s is not,
    // and a negative age puts the manifest in the sweep's future.
    Clock::duration age = 24h;
    bool removed;
  };
  // The two large ids mark the edge of the name's shape: 4294967295 is the last 32-bit number, so
  // it is read as an id without an owner and the session goes, while 4294967296 does not fit and
  // the name is no longer ours. Most cases that stay differ from the first in one respect, so that
  // a failure points at one rule.
  const std::vector<Case> cases = {
      {"gone owner", fmt::format("tx-plan-v1-{}-5-6", gone), nullptr, 24h, true},
      {"gone owner with a plus sign", fmt::format("tx-plan-v1-+{}-5-6", gone), nullptr, 24h, true},
      {"an id no process can have", "tx-plan-v1-4294967295-5-6", nullptr, 24h, true},
      {"a day less a second old", fmt::format("tx-plan-v1-{}-5-6", gone), nullptr, 24h - 1s, false},
      {"written after the sweep's clock", fmt::format("tx-plan-v1-{}-5-6", gone), nullptr, -1s, false},
      {"live owner", fmt::format("tx-plan-v1-{}-5-6", live), nullptr, 24h, false},
      {"this process", fmt::format("tx-plan-v1-{}-5-6", ::getpid()), nullptr, 24h, false},
      {"two numbers", fmt::format("tx-plan-v1-{}-5", gone), nullptr, 24h, false},
      {"four numbers", fmt::format("tx-plan-v1-{}-5-6-7", gone), nullptr, 24h, false},
      {"a letter in a number", fmt::format("tx-plan-v1-{}-5x-6", gone), nullptr, 24h, false},
      {"an id past 32 bits", "tx-plan-v1-4294967296-5-6", nullptr, 24h, false},
      {"another prefix", fmt::format("tx-plan-v2-{}-5-6", gone), nullptr, 24h, false},
      {"a second file", fmt::format("tx-plan-v1-{}-5-6", gone),
       [](const fs::path& folder) { write_file(folder / "other", ""); }, 24h, false},
      {"manifest is a folder", fmt::format("tx-plan-v1-{}-5-6", gone),
       [](const fs::path& folder) {
         // The new folder would carry the present time, later than the sweep's clock, and be kept
         // for that alone. Stamping it again leaves its type as the only reason to stay.
         fs::remove(folder / "manifest.bin");
         fs::create_directory(folder / "manifest.bin");
         set_written(folder / "manifest.bin", kWritten);
       },
       24h, false},
      {"manifest is a link", fmt::format("tx-plan-v1-{}-5-6", gone),
       [](const fs::path& folder) {
         // As with the folder above, the link is stamped anew so that its age cannot be what keeps
         // it.
         fs::remove(folder / "manifest.bin");
         fs::create_symlink("/etc/hostname", folder / "manifest.bin");
         set_written(folder / "manifest.bin", kWritten);
       },
       24h, false},
  };
  for (const Case& c : cases) {
    // A new folder for each case, since many of them use the same session name.
    TempDir dir;
    const fs::path folder = make_session(dir.path(), c.name);
    if (c.shape) c.shape(folder);
    remove_stale_plan_sessions(dir.path(), kWritten + c.age);
    // symlink_status looks at the entry itself, so the check does not depend on where a link might
    // lead.
    EXPECT_EQ(fs::exists(fs::symlink_status(folder)), !c.removed) << c.what;
  }
}

TEST(PlanSessionSweep, ASessionBehindALinkIsNeverEntered) {
  TempDir dir;
  // Its owner is gone and both sweeps run 48 hours after its manifest was written, so only the
  // links stand between this session and removal.
  const fs::path elsewhere = make_session(dir.path() / "elsewhere", fmt::format("tx-plan-v1-{}-5-6", gone_pid()));
  fs::create_directory(dir.path() / "root");
  // Two ways in are tried: a real root holding a link with a session's name, and a root that is
  // itself a link to a folder holding a real session.
  fs::create_directory_symlink(elsewhere, dir.path() / "root" / elsewhere.filename());
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "linked-root");
  remove_stale_plan_sessions(dir.path() / "root", kWritten + 48h);
  remove_stale_plan_sessions(dir.path() / "linked-root", kWritten + 48h);
  EXPECT_TRUE(fs::exists(elsewhere / "manifest.bin"));
}

TEST(PlanSessionSweep, ASessionLeftByAKilledWriterGoesOnceADayOld) {
  TempDir dir;
  const fs::path root = dir.path() / "plans";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t writer = ::fork();
  if (writer == 0) {
    PlanSessionCounter counter;
    // The plan lives in the child and is never destroyed there: SIGKILL and _exit both skip
    // destructors, so its session stays on disk.
    CopyPlanWriter plan({root, std::nullopt}, counter, {.memory_entries = 2});
    // Three entries against a limit of two held in memory, so the plan has spilled by the time the
    // byte is sent.
    for (int at = 0; at < 3; ++at)
      if (!plan.push_entry(file_entry("/s", "/t"))) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char signal_byte = 0;
  // The parent has closed its own write end, so a child that exits early shows up as end of file:
  // the read then returns 0 and written is false, with no wait for the full deadline.
  const bool written = tx::test::wait_for_fd(ready[0], POLLIN,
                                             std::chrono::steady_clock::now() + tx::test::wait_deadline()) != 0 &&
                       ::read(ready[0], &signal_byte, 1) == 1;
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  ::close(ready[0]);
  // Checked only after the child is killed and reaped, so a failure here leaves no process paused
  // behind.
  ASSERT_TRUE(written) << "the writer never said its plan was spilled";

  const auto left = names_in(root);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(fmt::format("tx-plan-v1-{}-", writer)));
  // The manifest was written in real time, so this test counts from the real clock. The owner is
  // already reaped, which leaves youth as the only reason for the session to stay in this first
  // sweep.
  remove_stale_plan_sessions(root, Clock::now());
  EXPECT_EQ(names_in(root), left) << "a young session stays";
  remove_stale_plan_sessions(root, Clock::now() + 24h + 1s);
  EXPECT_EQ(names_in(root), std::vector<std::string>{});
}

}  // namespace
}  // namespace tx::copyplan::test
