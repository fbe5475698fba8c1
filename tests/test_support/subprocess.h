// Runs a program with the given standard input and collects its standard
// output and exit code; used to drive the headless host as a user would.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tx::test {

struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::string& input);

// The folder of the project's executables (set by the test runner).
std::filesystem::path bin_dir();

}  // namespace tx::test
