// Calls written to one run of the headless host, and its replies by call id.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "test_support/subprocess.h"
#include "test_support/temp_dir.h"

namespace tx::test {

// One input line: {"id","cmd","args","window"}.
inline std::string host_call(int id, std::string_view command, const json::Value& args,
                             std::string_view window) {
  return fmt::format(R"({{"id":{},"cmd":"{}","args":{},"window":"{}"}})", id, command, args.dump(), window);
}

// Runs the host with the configuration folder `config` over the calls until
// its input ends; the replies by id, events left out.
inline std::map<int, json::Value> run_host_calls_in(const std::filesystem::path& config,
                                                    const std::vector<std::string>& calls) {
  std::string input;
  for (const auto& line : calls) input += line + "\n";
  const auto result =
      run_process(bin_dir() / "tarvex-headless", {"--config-dir", config.string()}, input);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::map<int, json::Value> replies;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    auto reply = json::Value::parse(line);
    if (!reply.contains("id")) continue;
    const int id = reply["id"].get<int>();
    replies[id] = std::move(reply);
  }
  return replies;
}

// The same with a fresh configuration folder.
inline std::map<int, json::Value> run_host_calls(const std::vector<std::string>& calls) {
  TempDir config;
  return run_host_calls_in(config.path(), calls);
}

}  // namespace tx::test
