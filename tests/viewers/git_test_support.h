// Repositories for the git inspector tests, made with the git tool.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/subprocess.h"

namespace tx::viewers::git_test {

// Runs a shell script in `folder` with a fixed identity and clock; `c DATE
// MESSAGE` commits everything staged at that second.
inline std::string sh(const std::filesystem::path& folder, const std::string& script) {
  const std::string prelude =
      "set -e; export GIT_CONFIG_NOSYSTEM=1 HOME=\"$PWD\" GIT_AUTHOR_NAME=Ann GIT_AUTHOR_EMAIL=ann@example.org "
      "GIT_COMMITTER_NAME=Ann GIT_COMMITTER_EMAIL=ann@example.org;"
      "git config --global init.defaultBranch main; git config --global commit.gpgsign false;"
      "c() { GIT_AUTHOR_DATE=\"$1 +0000\" GIT_COMMITTER_DATE=\"$1 +0000\" git commit -q --allow-empty -m \"$2\"; };";
  const auto run = test::run_process("/bin/sh", {"-c", "cd \"$0\" && " + prelude + script, folder.string()}, "");
  EXPECT_EQ(run.exit_code, 0) << script << "\n" << run.err;
  return run.out;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline void write(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace tx::viewers::git_test
