// A headless host child whose standard input is written piece by piece, for
// input too big to hold in the test, and whose peak memory is reported.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test_support/temp_dir.h"
#include "test_support/wait_deadline.h"

namespace tx::test {

class HostProcess {
 public:
  // `wrapper`: a program and its arguments that start the host (setpriv, to
  // run it with fewer capabilities); none starts it directly.
  explicit HostProcess(std::vector<std::string> wrapper = {});
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  using Deadline = std::chrono::steady_clock::time_point;

  // How long each wait below lasts before it throws WaitTimedOut naming
  // what it waited for (wait_deadline() unless set).
  void set_deadline(std::chrono::milliseconds deadline) { deadline_ = deadline; }
  std::chrono::milliseconds deadline() const { return deadline_; }

  // Writes everything, waiting while the host does not read.
  void write(std::string_view bytes);
  // Writes what the host takes without waiting; how much that was.
  std::size_t write_some(std::string_view bytes);
  void close_input();
  // Sends the host a signal (SIGTERM, as a service manager stops it).
  void send_signal(int number);

  // The host's process id (its /proc entry while it runs).
  pid_t pid() const { return pid_; }

  // The configuration folder the host was started with.
  const std::filesystem::path& config_dir() const { return config_.path(); }

  // The next line of standard output, without its line feed (before
  // start_reading_output only); `awaited` names it in the failure.
  std::string read_line(std::string_view awaited = "a line of the host's output");
  // The same, failing at `until` (a wait for one of several lines).
  std::string read_line(std::string_view awaited, Deadline until);
  // Collects standard output on a thread of its own from now on.
  void start_reading_output();

  // The next line, or nothing when none came within the time (before
  // start_reading_output only).
  std::optional<std::string> read_line_within(std::chrono::milliseconds within);
  // Makes the pipe of standard output hold only `bytes` (at least a page), so
  // that a test that stops reading holds the host's next long write.
  void limit_output_pipe(int bytes);
  // Bytes the host wrote that no one has read yet.
  std::size_t unread_output() const;
  // The exit code once the host has ended within the time, or nothing (it is
  // still running then).
  std::optional<int> wait_for_exit(std::chrono::milliseconds within);

  struct Exit {
    int code = -1;
    long peak_memory_kb = 0;  // the host's largest resident set
    std::string output;
  };
  // Closes the input, waits for the host to end and for its output; a host
  // that does not end in time is killed and the wait fails.
  Exit finish();

 private:
  TempDir config_;
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::chrono::milliseconds deadline_ = wait_deadline();
  std::string collected_;
  std::thread reader_;
  // Set once the host has ended (or is being killed): the reader stops by
  // then even when something the host started keeps its output open.
  std::atomic<Deadline> reader_until_{Deadline::max()};
};

}  // namespace tx::test
