// Runs a program with the given standard input and collects its standard
// output and exit code; used to drive the headless host as a user would.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support/wait_deadline.h"

namespace tx::test {

struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// A program still running at the deadline is killed and the call throws
// WaitTimedOut naming it.
ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::string& input, std::chrono::milliseconds deadline = wait_deadline());

// The folder of the project's executables (set by the test runner).
std::filesystem::path bin_dir();

}  // namespace tx::test
