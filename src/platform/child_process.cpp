/*
 * Starts programs with posix_spawnp and either lets them go or collects their output. The changes
 * to the child's descriptors are queued in a SpawnActions and carried out in the child in the
 * order they were added. The capturing calls share capture_run(), which makes two pipes, spawns,
 * drops its own write ends, polls the read ends until both close or a limit kills the group, and
 * then reaps the child. A detached child is reaped by a thread that does nothing but wait for it.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <limits>
#include <tuple>
#include <thread>
#include <vector>

#include "platform/file_handle.h"

extern char** environ;

namespace tx::platform {
namespace {

// posix_spawn's file actions, released on every path out.
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  void null_stdin() {
    posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  void null_output(int fd) {
    posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", O_WRONLY, 0);
  }
  void change_folder(const std::string& folder) {
    posix_spawn_file_actions_addchdir_np(&actions_, folder.c_str());
  }
  void output_to(int fd, int target) { posix_spawn_file_actions_adddup2(&actions_, fd, target); }
  void input_from(int fd) { posix_spawn_file_actions_adddup2(&actions_, fd, STDIN_FILENO); }
  // dup2 onto the same number clears close-on-exec as well.
  void pass(int fd) { posix_spawn_file_actions_adddup2(&actions_, fd, kPassedDescriptor); }
  // Descriptors opened without O_CLOEXEC by a library would otherwise leak
  // into a program that may run for days.
  void close_the_rest(int from = STDERR_FILENO + 1) { posix_spawn_file_actions_addclosefrom_np(&actions_, from); }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// The pointers borrow from `program` and `args`, so both must stay alive and unchanged until the
// spawn call returns. The two extra places are for the program's name in front and the null
// pointer that ends the list.
std::vector<char*> argv_of(const std::string& program, std::span<const std::string> args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// A signal handler can interrupt waitpid before the child has ended, so EINTR starts the wait
// again.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

Result<void> launch_detached(const std::string& program, std::span<const std::string> args,
                             const std::string& working_folder) {
  if (program.empty()) return fail_errno(ENOENT, program);
  SpawnActions actions;
  if (!working_folder.empty()) actions.change_folder(working_folder);
  actions.null_stdin();
  actions.null_output(STDOUT_FILENO);
  actions.null_output(STDERR_FILENO);
  actions.close_the_rest();
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A session of its own: closing our terminal or our process group does not
  // take the user's program with it.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  auto argv = argv_of(program, args);
  pid_t pid = -1;
  const int failed =
      ::posix_spawnp(&pid, program.c_str(), actions.get(), &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) return fail_errno(failed, program);
  // The program may run for as long as the user likes; a detached thread
  // blocked in waitpid costs nothing meanwhile and reaps it when it ends.
  // SIGCHLD stays as it is, so other waits of this process keep working.
  std::thread([pid] { wait_for(pid); }).detach();
  return {};
}

namespace {

// The input as an in-memory file, sealed and rewound.
Result<FileHandle> input_file(std::string_view input) {
  // Sealing has to be allowed at creation, or the F_ADD_SEALS below would be refused.
  FileHandle file(::memfd_create("tx-input", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!file.valid()) return fail_errno(errno);
  TX_TRY(write_all(file.get(), input));
  ::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  // The write left the offset at the end, and the child's duplicated descriptor shares that
  // offset: without the rewind it would see an empty input.
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return fail_errno(errno);
  return file;
}

// A null `input` gives the child /dev/null, and a negative `passed` hands nothing on. Both
// descriptors are only borrowed and are not closed here.
Result<CapturedRun> capture_run(const std::string& program, std::span<const std::string> args,
                                const CaptureLimits& limits, const FileHandle* input, int passed = -1) {
  if (program.empty()) return fail_errno(ENOENT, program);
  int out_fds[2];
  // Close-on-exec keeps the pipe ends out of programs that other threads start meanwhile. The
  // copies that dup2 makes on 1 and 2 do not carry the flag, so they survive in the child.
  if (::pipe2(out_fds, O_CLOEXEC) != 0) return fail_errno(errno);
  FileHandle out_read(out_fds[0]);
  FileHandle out_write(out_fds[1]);
  int err_fds[2];
  if (::pipe2(err_fds, O_CLOEXEC) != 0) return fail_errno(errno);
  FileHandle err_read(err_fds[0]);
  FileHandle err_write(err_fds[1]);

  SpawnActions actions;
  if (input != nullptr) {
    actions.input_from(input->get());
  } else {
    actions.null_stdin();
  }
  actions.output_to(out_write.get(), STDOUT_FILENO);
  actions.output_to(err_write.get(), STDERR_FILENO);
  // This comes after the two outputs because a pipe end may itself be number 3, which the dup2
  // here overwrites. Closing the rest comes last, since the steps before it still need the
  // original descriptors.
  if (passed >= 0) actions.pass(passed);
  actions.close_the_rest(passed >= 0 ? kPassedDescriptor + 1 : STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own, so the time limit can end the helpers the program
  // started as well; they would otherwise hold our pipes open.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered like the child's pid, which is what lets kill_group address
  // it as -pid.
  posix_spawnattr_setpgroup(&attributes, 0);
  auto argv = argv_of(program, args);
  pid_t pid = -1;
  const int failed =
      ::posix_spawnp(&pid, program.c_str(), actions.get(), &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  // As long as we held a write end ourselves, the read end would never report its end and the loop
  // below would not finish.
  out_write.reset();
  err_write.reset();
  if (failed != 0) return fail_errno(failed, program);

  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (limits.time_limit) deadline = Clock::now() + *limits.time_limit;
  // May be called only when a deadline is set. Rounding up turns 0.4 ms left into 1, so poll does
  // not spin with a wait of zero and the program is not stopped early; 0 or less means the
  // deadline has passed.
  const auto milliseconds_left = [&]() -> long long {
    return std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  };

  CapturedRun run;
  // Runs only before this function has reaped the child, so the pid still stands for it and not
  // for a later process.
  const auto kill_group = [&] {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  };
  const auto stop_group = [&] {
    run.timed_out = true;
    kill_group();
  };
  bool out_open = true;
  bool err_open = true;
  std::array<char, 8192> buffer;
  while (out_open || err_open) {
    int wait = -1;
    if (deadline) {
      const long long left = milliseconds_left();
      if (left <= 0) {
        stop_group();
        break;
      }
      // poll takes an int, so a longer limit is waited for in pieces; each pass works out the time
      // left anew.
      wait = static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
    }
    // poll skips an entry whose descriptor is -1, so a stream that has closed no longer wakes the
    // loop.
    pollfd fds[2] = {{out_open ? out_read.get() : -1, POLLIN, 0},
                     {err_open ? err_read.get() : -1, POLLIN, 0}};
    if (::poll(fds, 2, wait) < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      stop_group();
      wait_for(pid);
      return fail_errno(code, program);
    }
    for (auto [fd, target, open, revents] :
         {std::tuple{out_read.get(), &run.out, &out_open, fds[0].revents},
          std::tuple{err_read.get(), &run.err, &err_open, fds[1].revents}}) {
      // A hang-up sets revents even without POLLIN; the read then returns 0 and marks the stream
      // closed.
      if (!*open || revents == 0) continue;
      const ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got > 0) {
        target->append(buffer.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        *open = false;
      }
    }
    // Output of exactly the limit is still allowed. The test follows both reads and nothing is
    // trimmed, so the result can exceed the limit by up to two buffers: with a limit of 10,000 at
    // most 26,384 bytes.
    if (limits.output_limit && run.out.size() + run.err.size() > *limits.output_limit) {
      run.output_limit_reached = true;
      kill_group();
      break;
    }
  }

  // Both pipes closed, or the group was killed. A program that closed its
  // output and runs on is still held to the limit.
  int status = 0;
  // waitpid has no timeout, so with a deadline still running the child is checked every 5 ms.
  // After a kill, or without a limit, a blocking wait will do.
  if (deadline && !run.timed_out && !run.output_limit_reached) {
    for (;;) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid || (done < 0 && errno != EINTR)) break;
      // The child is asked for before the clock is read, so one that has already ended is not
      // marked as timed out.
      if (done == 0 && milliseconds_left() <= 0) {
        stop_group();
        status = wait_for(pid);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  } else {
    status = wait_for(pid);
  }
  if (WIFEXITED(status)) {
    run.exit_status = WEXITSTATUS(status);
  } else {
    // A program can also exit with 255 by itself; `signal` is set only when a signal ended it.
    run.exit_status = 0xFF;
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  }
  return run;
}

}  // namespace

Result<CapturedRun> run_and_capture(const std::string& program, std::span<const std::string> args,
                                    const CaptureLimits& limits) {
  return capture_run(program, args, limits, nullptr);
}

Result<CapturedRun> run_and_capture(const std::string& program, std::span<const std::string> args,
                                    const CaptureLimits& limits, std::string_view input) {
  if (program.empty()) return fail_errno(ENOENT, program);
  const FileHandle file = TX_TRY(input_file(input));
  return capture_run(program, args, limits, &file);
}

Result<CapturedRun> run_and_capture_passing(const std::string& program, std::span<const std::string> args,
                                            const CaptureLimits& limits, int passed) {
  return capture_run(program, args, limits, nullptr, passed);
}

}  // namespace tx::platform
