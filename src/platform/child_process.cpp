#include "platform/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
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
  void output_to(int fd, int target) { posix_spawn_file_actions_adddup2(&actions_, fd, target); }
  // Descriptors opened without O_CLOEXEC by a library would otherwise leak
  // into a program that may run for days.
  void close_the_rest() { posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1); }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

std::vector<char*> argv_of(const std::string& program, std::span<const std::string> args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

Result<void> launch_detached(const std::string& program, std::span<const std::string> args) {
  if (program.empty()) return fail_errno(ENOENT, program);
  SpawnActions actions;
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

Result<CapturedRun> run_and_capture(const std::string& program,
                                    std::span<const std::string> args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail_errno(errno);
  FileHandle read_end(fds[0]);
  FileHandle write_end(fds[1]);
  SpawnActions actions;
  actions.null_stdin();
  actions.output_to(write_end.get(), STDOUT_FILENO);
  actions.null_output(STDERR_FILENO);
  actions.close_the_rest();
  auto argv = argv_of(program, args);
  pid_t pid = -1;
  const int failed =
      ::posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ);
  write_end.reset();
  if (failed != 0) return fail_errno(failed, program);
  CapturedRun run;
  std::array<char, 8192> buffer;
  for (;;) {
    const ssize_t got = ::read(read_end.get(), buffer.data(), buffer.size());
    if (got > 0) {
      run.out.append(buffer.data(), static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  const int status = wait_for(pid);
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 0xFF;
  return run;
}

}  // namespace tx::platform
