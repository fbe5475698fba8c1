/*
 * Forks the host with pipes on its standard input and output, so that a test can feed, read,
 * signal and reap it. Output gathers in collected_, from which the line readers cut lines; after
 * start_reading_output the reader thread appends there instead, so the line readers must not be
 * called any more. pid_ turns -1 once wait_for_exit or finish has reaped the child, which tells
 * the destructor that nothing is left to kill. finish ends a run: it closes the input, drains the
 * output and takes exit code and memory peak.
 */
#include "main/host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <vector>

#include "test_support/subprocess.h"

namespace tx::test {
namespace {

using Clock = std::chrono::steady_clock;

// How often the output reader and the wait for the host's end look again.
constexpr auto kReaderStep = std::chrono::milliseconds(10);

}  // namespace

HostProcess::HostProcess(std::vector<std::string> wrapper) {
  int in[2], out[2];
  // Close-on-exec keeps the spare pipe ends out of the host; a write end of its own input left
  // open there would keep it from seeing end of input. The copies dup2 makes at 0 and 1 do not
  // carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::string program = (bin_dir() / "tarvex-headless").string();
  std::string flag = "--config-dir";
  std::string dir = config_.path().string();
  // Points into wrapper and the strings above, which must outlive the exec. Without a wrapper,
  // argv[0] is the host itself.
  std::vector<char*> argv;
  for (std::string& part : wrapper) argv.push_back(part.data());
  for (std::string* part : {&program, &flag, &dir}) argv.push_back(part->data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  output_ = out[0];
}

HostProcess::~HostProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // A reader still running gets a last bound and is joined before output_, which it polls, is
  // closed.
  reader_until_.store(Clock::now() + deadline_);
  if (reader_.joinable()) reader_.join();
  if (input_ >= 0) ::close(input_);
  if (output_ >= 0) ::close(output_);
}

void HostProcess::write(std::string_view bytes) {
  // One deadline covers the whole text, however many pieces it takes.
  const Deadline until = Clock::now() + deadline_;
  for (;;) {
    bytes.remove_prefix(write_some(bytes));
    if (bytes.empty()) return;
    const short ready = wait_for_fd(input_, POLLOUT, until);
    if (ready == 0) throw WaitTimedOut("the host to read its input", deadline_);
    if ((ready & POLLOUT) == 0) throw std::runtime_error("the host stopped reading");
  }
}

std::size_t HostProcess::write_some(std::string_view bytes) {
  // Only this end of the pipe becomes non-blocking; the host's reading end has flags of its own.
  const int flags = ::fcntl(input_, F_GETFL);
  ::fcntl(input_, F_SETFL, flags | O_NONBLOCK);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(input_, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A full pipe ends the loop here, and so does a real error; write tells them apart by polling
    // afterwards.
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  return written;
}

void HostProcess::close_input() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

void HostProcess::send_signal(int number) { ::kill(pid_, number); }

std::string HostProcess::read_line(std::string_view awaited) {
  return read_line(awaited, Clock::now() + deadline_);
}

std::string HostProcess::read_line(std::string_view awaited, Deadline until) {
  for (;;) {
    // Lines already collected go out before the pipe is touched: after a read of "a\nb\nc", two
    // calls return "a" and "b", and "c" waits for its line feed.
    if (const auto newline = collected_.find('\n'); newline != std::string::npos) {
      std::string line = collected_.substr(0, newline);
      collected_.erase(0, newline + 1);
      return line;
    }
    if (wait_for_fd(output_, POLLIN, until) == 0) throw WaitTimedOut(awaited, deadline_);
    char buffer[4096];
    const ssize_t n = ::read(output_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the host ended its output before " + std::string(awaited));
    collected_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> HostProcess::read_line_within(std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (const auto newline = collected_.find('\n'); newline != std::string::npos) {
      std::string line = collected_.substr(0, newline);
      collected_.erase(0, newline + 1);
      return line;
    }
    // Taken anew each turn, so that pieces of a line cannot stretch the wait. The cast drops
    // fractions: under 1 ms left counts as 0, and a `within` of 0 finds only a line already
    // collected.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{output_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::read(output_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the host ended its output");
    collected_.append(buffer, static_cast<std::size_t>(n));
  }
}

void HostProcess::limit_output_pipe(int bytes) { ::fcntl(output_, F_SETPIPE_SZ, bytes); }

std::size_t HostProcess::unread_output() const {
  // Counts what is in the pipe, not what already sits in collected_; a failed query gives 0.
  int waiting = 0;
  return ::ioctl(output_, FIONREAD, &waiting) == 0 ? static_cast<std::size_t>(waiting) : 0;
}

std::optional<int> HostProcess::wait_for_exit(std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    if (ended == pid_) {
      pid_ = -1;
      // A host ended by a signal gives 128 plus its number, as shells do: SIGKILL (9) becomes 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void HostProcess::start_reading_output() {
  reader_ = std::thread([this] {
    char buffer[65536];
    while (Clock::now() < reader_until_.load()) {
      // Waits in steps of at most 10 ms, so that a reader_until_ moved closer by another thread is
      // noticed soon.
      if (wait_for_fd(output_, POLLIN, std::min(reader_until_.load(), Clock::now() + kReaderStep)) == 0) continue;
      const ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      collected_.append(buffer, static_cast<std::size_t>(n));
    }
  });
}

HostProcess::Exit HostProcess::finish() {
  close_input();
  // Someone must empty the output pipe, or a host blocked on a full one would never get to its
  // end.
  if (!reader_.joinable()) start_reading_output();
  Exit exit;
  int status = 0;
  rusage usage{};
  const Deadline until = Clock::now() + deadline_;
  bool ended = false;
  // wait4 instead of waitpid, as it also hands back the resource usage of the reaped child.
  while (!(ended = ::wait4(pid_, &status, WNOHANG, &usage) == pid_) && Clock::now() < until) {
    std::this_thread::sleep_for(kReaderStep);
  }
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::wait4(pid_, &status, 0, &usage);
  }
  pid_ = -1;
  // The host is gone, but the pipe may still hold output; the reader gets one more deadline to
  // take it.
  reader_until_.store(Clock::now() + deadline_);
  reader_.join();
  if (!ended) throw WaitTimedOut("the host to end once its input closed", deadline_);
  exit.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  exit.peak_memory_kb = usage.ru_maxrss;
  // collected_ has no lock, so it is taken only after the join.
  exit.output = std::move(collected_);
  return exit;
}

}  // namespace tx::test
