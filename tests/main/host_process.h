// A headless host child whose standard input is written piece by piece, for
// input too big to hold in the test, and whose peak memory is reported.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test_support/temp_dir.h"

namespace tx::test {

class HostProcess {
 public:
  // `wrapper`: a program and its arguments that start the host (setpriv, to
  // run it with fewer capabilities); none starts it directly.
  explicit HostProcess(std::vector<std::string> wrapper = {});
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Writes everything, waiting while the host does not read.
  void write(std::string_view bytes);
  // Writes what the host takes without waiting; how much that was.
  std::size_t write_some(std::string_view bytes);
  void close_input();
  // Sends the host a signal (SIGTERM, as a service manager stops it).
  void send_signal(int number);

  // The configuration folder the host was started with.
  const std::filesystem::path& config_dir() const { return config_.path(); }

  // The next line of standard output, without its line feed (before
  // start_reading_output only).
  std::string read_line();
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
  // Closes the input, waits for the host to end and for its output.
  Exit finish();

 private:
  TempDir config_;
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string collected_;
  std::thread reader_;
};

}  // namespace tx::test
