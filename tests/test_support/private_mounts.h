// Runs a piece of a test in a child process with a private mount namespace,
// so it can mount file systems (a tmpfs, a read-only one) that nobody else
// sees and that vanish with the child. Needs root (or CAP_SYS_ADMIN); the
// caller skips the test when the namespace cannot be made.
//
// The child does not run the piece in a plain fork: the test process has
// threads (the runtime's, the sanitizer's), and a fork taken while one of
// them holds a lock (the allocator's, a scheduler's) leaves that lock held
// forever in the child. So the child only makes its namespace and executes
// the test binary afresh with this one test; that run starts its own threads
// inside the namespace, reaches the same call and answers through the pipe.
// Over the temporary folder it sees an empty one of its own, and it makes the
// test's temporary folders there afresh under the same paths (temp_dir.h):
// its set-up starts clean, its answers name the parent's paths, and the
// parent's files stay untouched.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "test_support/temp_dir.h"
#include "test_support/wait_deadline.h"

extern char** environ;

namespace tx::test {

// Mounts a fresh tmpfs of `size` ("4m", "256k") over `folder`; false when
// the system refuses.
inline bool mount_tmpfs(const std::filesystem::path& folder, bool read_only = false,
                        const std::string& size = "4m") {
  const std::string options = "size=" + size;
  return ::mount("tx-test", folder.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, options.c_str()) == 0;
}

// Makes `from` visible at `to` too (created first); false when refused.
inline bool bind_mount(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ignored;
  std::filesystem::create_directories(to, ignored);
  return ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

namespace private_mounts_detail {

// Names the pipe the re-executed test answers through.
inline constexpr char kChannelVariable[] = "TX_TEST_PRIVATE_MOUNTS_CHANNEL";
// Leads every answer of a run that reached the scenario, so a run that ended
// before it (an assertion on the way) never reads as one that held.
inline constexpr char kReached = '\x02';
// The whole answer of a child that could not get a namespace of its own.
inline constexpr char kNoNamespace = '\x01';

inline void write_all(int fd, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t wrote = ::write(fd, bytes.data() + sent, bytes.size() - sent);
    if (wrote <= 0) return;
    sent += static_cast<std::size_t>(wrote);
  }
}

}  // namespace private_mounts_detail

// The text `body` answers inside a private mount namespace (the empty text
// when the scenario held), or none when no namespace could be made. A body
// that throws, a run that dies and one that has not answered by the
// deadline (then killed) answer a failure. The body's own waits fail within
// wait_deadline() each; the whole run, which starts hosts and moves files
// under the sanitizers on a busy machine, gets a few of those.
inline std::optional<std::string> in_private_mounts(const std::function<std::string()>& body,
                                                    std::chrono::milliseconds deadline = 4 * wait_deadline()) {
  namespace detail = private_mounts_detail;
  if (const char* channel = std::getenv(detail::kChannelVariable)) {
    // The re-executed run: already inside the namespace. What it starts must
    // not hold the channel open past its own end.
    ::fcntl(std::atoi(channel), F_SETFD, FD_CLOEXEC);
    std::string answer(1, detail::kReached);
    try {
      answer += body();
    } catch (const std::exception& error) {
      answer += std::string("the scenario threw: ") + error.what();
    }
    detail::write_all(std::atoi(channel), answer);
    ::_exit(0);
  }

  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) return std::nullopt;
  const std::string temp_root = std::filesystem::temp_directory_path().string();
  std::string stand_in = temp_root + "/tx-mounts-XXXXXX";
  if (::mkdtemp(stand_in.data()) == nullptr) return std::nullopt;
  struct RemoveStandIn {
    std::string path;
    ~RemoveStandIn() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } remove_stand_in{stand_in};
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) return std::nullopt;

  // Everything the child needs is built before the fork: after it, the
  // child makes only system calls until it executes.
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  const std::string channel_setting = std::string(detail::kChannelVariable) + "=" + std::to_string(channel[1]);
  std::vector<char*> arguments{const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()), nullptr};
  const std::string folders_setting =
      std::string(temp_dir_detail::kInheritedVariable) + "=" + TempDir::alive_list();
  std::vector<char*> environment{const_cast<char*>(channel_setting.c_str()),
                                 const_cast<char*>(folders_setting.c_str())};
  for (char** setting = environ; *setting != nullptr; ++setting) environment.push_back(*setting);
  environment.push_back(nullptr);
  const char no_namespace = detail::kNoNamespace;
  static constexpr char kExecFailed[] = "the test binary could not be executed again";

  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      [[maybe_unused]] const ssize_t ignored = ::write(channel[1], &no_namespace, 1);
      ::_exit(0);
    }
    static constexpr char kNoStandIn[] = "the temporary folder could not be replaced";
    if (::mount(stand_in.c_str(), temp_root.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      [[maybe_unused]] const ssize_t ignored = ::write(channel[1], kNoStandIn, sizeof kNoStandIn - 1);
      ::_exit(0);
    }
    ::fcntl(channel[1], F_SETFD, 0);
    // The run's own report is noise beside the parent's; its failures show
    // in the answer, its crashes on standard error.
    if (const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC); quiet >= 0) ::dup2(quiet, STDOUT_FILENO);
    ::execve(arguments[0], arguments.data(), environment.data());
    [[maybe_unused]] const ssize_t ignored = ::write(channel[1], kExecFailed, sizeof kExecFailed - 1);
    ::_exit(127);
  }
  ::close(channel[1]);
  std::string answer;
  char buffer[4096];
  const auto until = std::chrono::steady_clock::now() + deadline;
  bool timed_out = false;
  for (;;) {
    if (wait_for_fd(channel[0], POLLIN, until) == 0) {
      timed_out = true;
      break;
    }
    const ssize_t got = ::read(channel[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(channel[0]);
  if (child < 0) return std::nullopt;
  if (timed_out) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (timed_out) return std::string(WaitTimedOut("the scenario's process to answer", deadline).what()) + ": " + answer;
  if (answer == std::string(1, detail::kNoNamespace)) return std::nullopt;
  // A run that died or never reached the scenario must not read as one that held.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || answer.empty() || answer.front() != detail::kReached) {
    return "the scenario's process ended before answering (status " + std::to_string(status) + "): " + answer;
  }
  return answer.substr(1);
}

}  // namespace tx::test
