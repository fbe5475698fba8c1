/*
 * Runs a test's body in a second process and brings its answer back through a pipe. The first call
 * of in_network_namespace starts the test binary again under unshare(1), filtered to the current
 * test, with the pipe's descriptor number in an environment variable. That run reaches the same
 * call, finds the variable, and answer_inside runs the body, writes the answer and exits. Whatever
 * the test does before the call therefore happens in both processes. wait_for_listener and
 * SilentListener are tools for the body itself.
 */
#include "remote/support/network_namespace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace tx::test {
namespace {

// Names the pipe the run inside the namespace answers through.
constexpr char kChannelVariable[] = "TX_TEST_NETWORK_NAMESPACE_CHANNEL";
// Leads the answer of a run that reached the body, so a run that ended
// before it never reads as an answer.
constexpr char kReached = '\x02';
// execve does not search PATH, so the path is absolute.
constexpr char kUnshare[] = "/usr/bin/unshare";

// Continues after short writes and interruptions. Any other failure ends it without a report, and
// the reader then sees a cut or empty answer.
void write_all(int fd, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t wrote = ::write(fd, bytes.data() + sent, bytes.size() - sent);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    sent += static_cast<std::size_t>(wrote);
  }
}

// A new network namespace has its loopback interface down.
void bring_loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("no socket for the loopback interface");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first so that IFF_UP is added to them instead of replacing them;
  // when the read fails, the && below skips the write.
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  if (!up) throw std::runtime_error("the loopback interface could not be brought up");
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

[[noreturn]] void answer_inside(const char* channel_text, const std::function<std::string()>& body) {
  const int channel = std::atoi(channel_text);
  // Servers the body starts must not hold the channel open past the run.
  ::fcntl(channel, F_SETFD, FD_CLOEXEC);
  // The marker goes in before anything can throw, so the text of a failed scenario also reaches
  // the caller as an answer and not as a run that died.
  std::string answer(1, kReached);
  try {
    bring_loopback_up();
    answer += body();
  } catch (const std::exception& error) {
    answer += std::string("the scenario threw: ") + error.what();
  }
  write_all(channel, answer);
  ::_exit(0);
}

}  // namespace

std::string in_network_namespace(const std::function<std::string()>& body,
                                 std::chrono::milliseconds deadline) {
  // This must stay the first step: in the second run it never returns, which keeps that run from
  // starting a third one.
  if (const char* channel = std::getenv(kChannelVariable)) answer_inside(channel, body);

  if (::access(kUnshare, X_OK) != 0) return "unshare(1) is missing: scripts/setup installs util-linux";
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) return "no test is running";
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) return "no pipe for the answer";

  // Everything the child needs is built before the fork: after it, the
  // child makes only system calls until it executes.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  // --fork is needed because a new process namespace holds only the children of unshare, not
  // unshare itself. The test run becomes its first process, and the kernel ends the others when
  // that one ends.
  std::vector<std::string> words{kUnshare, "--net", "--pid", "--fork", "--kill-child", self, filter};
  std::vector<char*> arguments;
  for (std::string& word : words) arguments.push_back(word.data());
  arguments.push_back(nullptr);
  // A descriptor keeps its number through fork and exec, so descriptor 7 is passed on as "=7" and
  // is valid in the second run once the child has cleared its close-on-exec flag.
  const std::string channel_setting = std::string(kChannelVariable) + "=" + std::to_string(channel[1]);
  std::vector<char*> environment{const_cast<char*>(channel_setting.c_str())};
  for (char** setting = environ; *setting != nullptr; ++setting) environment.push_back(*setting);
  environment.push_back(nullptr);
  static constexpr char kExecFailed[] = "unshare(1) could not be executed";

  const pid_t child = ::fork();
  if (child == 0) {
    ::fcntl(channel[1], F_SETFD, 0);
    // The run's own report is noise beside the parent's; its failures show
    // in the answer, its crashes on standard error.
    if (const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC); quiet >= 0)
      ::dup2(quiet, STDOUT_FILENO);
    ::execve(arguments[0], arguments.data(), environment.data());
    // This text lacks the leading marker, so the parent reports it as a run that ended before
    // answering.
    [[maybe_unused]] const ssize_t ignored = ::write(channel[1], kExecFailed, sizeof kExecFailed - 1);
    ::_exit(127);
  }
  ::close(channel[1]);
  // The parent's write end is closed by now; if it stayed open, the read loop would never see the
  // end of the pipe.
  if (child < 0) {
    ::close(channel[0]);
    return "the namespace's process could not be started";
  }

  std::string answer;
  char buffer[4096];
  const auto until = std::chrono::steady_clock::now() + deadline;
  bool timed_out = false;
  for (;;) {
    // The time limit covers the whole answer, not each read, since until is fixed before the loop.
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
  // unshare(1) ends its child with itself, and with it the whole namespace.
  if (timed_out) ::kill(child, SIGKILL);
  // The raw status of waitpid goes into the message, so an exit with code 127 shows as 32512 (127
  // * 256).
  int status = 0;
  ::waitpid(child, &status, 0);
  if (timed_out)
    return std::string(WaitTimedOut("the namespace's run to answer", deadline).what()) + ": " + answer;
  if (answer.empty() || answer.front() != kReached)
    return "the namespace's run ended before answering (status " + std::to_string(status) + "): " + answer;
  // A body that returned "ok" arrives as the marker and "ok"; an empty answer arrives as the
  // marker alone and becomes an empty string.
  return answer.substr(1);
}

void wait_for_listener(std::uint16_t port, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  const sockaddr_in address = loopback(port);
  for (;;) {
    // Each attempt takes a new socket and makes a real connection that is closed at once, so the
    // server under test sees these short visits too.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected =
        fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    if (connected) return;
    if (std::chrono::steady_clock::now() >= until)
      throw WaitTimedOut("a listener on 127.0.0.1:" + std::to_string(port), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

SilentListener::SilentListener(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(port);
  const int reuse = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd_, 16) != 0) {
    // The destructor does not run when a constructor throws, so the socket is closed by hand.
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("the silent listener could not take port " + std::to_string(port));
  }
}

SilentListener::~SilentListener() { ::close(fd_); }

}  // namespace tx::test
