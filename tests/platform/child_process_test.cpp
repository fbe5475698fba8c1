// Running a program and collecting its output: both streams at once, the
// exit or signal, and the time limit that ends the program and its helpers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace tx::platform {
namespace {

using namespace std::chrono_literals;

Result<CapturedRun> run_shell(const std::string& script, CaptureLimits limits = {}) {
  // "sh" by its bare name: the program is looked up in PATH.
  const std::vector<std::string> args{"-c", script};
  return run_and_capture("sh", args, limits);
}

// Whether the process is gone, or dead and waiting to be reaped.
bool process_ended(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto state_at = line.rfind(')') + 2;
  return state_at < line.size() && (line[state_at] == 'Z' || line[state_at] == 'X');
}

TEST(RunAndCapture, KeepsBothStreamsApartAndTheExitCode) {
  const auto run = run_shell("printf out; printf err >&2; exit 3");
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->out, "out");
  EXPECT_EQ(run->err, "err");
  EXPECT_EQ(run->exit_status, 3);
  EXPECT_FALSE(run->signal);
  EXPECT_FALSE(run->timed_out);
}

// A program that fills standard error while we would be waiting on
// standard output must not stall: both are drained as they come.
TEST(RunAndCapture, DrainsLargeOutputOnBothStreams) {
  const auto run = run_shell("head -c 300000 /dev/zero >&2; head -c 200000 /dev/zero", {.time_limit = 60s});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->err.size(), 300000u);
  EXPECT_EQ(run->out.size(), 200000u);
  EXPECT_FALSE(run->timed_out);
}

TEST(RunAndCapture, GivesTheProgramAnEmptyStandardInput) {
  const auto run = run_shell("cat; echo done");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "done\n");
}

TEST(RunAndCapture, ReportsTheSignalThatEndedTheProgram) {
  const auto run = run_shell("kill -9 $$");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->signal, 9);
  EXPECT_EQ(run->exit_status, 0xFF);
}

TEST(RunAndCapture, FailsWithTheSystemsCodeWhenTheProgramCannotStart) {
  for (const std::string program : {"tx-no-such-program", "/nonexistent/tx-program", ""}) {
    const auto run = run_and_capture(program, {});
    ASSERT_FALSE(run) << program;
    EXPECT_EQ(run.error().os_code(), ENOENT) << program;
  }
}

// At the limit the whole group goes: a helper the program started would
// otherwise hold the output open and keep running.
TEST(RunAndCapture, KillsTheProgramAndItsHelpersAtTheTimeLimit) {
  const auto run = run_shell("sleep 60 & echo $!; wait", {.time_limit = 300ms});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_TRUE(run->timed_out);
  const std::string helper = run->out.substr(0, run->out.find('\n'));
  ASSERT_FALSE(helper.empty());
  for (int i = 0; i < 200 && !process_ended(helper); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(process_ended(helper)) << helper;
}

// A program that closes its output but runs on is still held to the limit.
TEST(RunAndCapture, HoldsAProgramThatClosedItsOutputToTheLimit) {
  const auto run = run_shell("exec >/dev/null 2>&1; sleep 60", {.time_limit = 300ms});
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->signal, 9);
}

// The passed file arrives as descriptor 3 whatever its number here, and
// close-on-exec does not keep it back; nothing else of ours leaks.
TEST(RunAndCapture, PassesOneOpenFileAsDescriptorThree) {
  const int file = ::memfd_create("tx-passed", MFD_CLOEXEC);
  ASSERT_GE(file, 0);
  const int moved = ::fcntl(file, F_DUPFD_CLOEXEC, 40);
  ::close(file);
  ASSERT_EQ(::pwrite(moved, "opened before", 13, 0), 13);
  const std::vector<std::string> args{"-c", "cat <&3; for n in 4 5 6 7 40; do [ -e /proc/$$/fd/$n ] && echo \" $n\"; done; true"};
  const auto run = run_and_capture_passing("sh", args, {.time_limit = 60s}, moved);
  ::close(moved);
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->out, "opened before");
}

}  // namespace
}  // namespace tx::platform
