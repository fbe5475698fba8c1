/*
 * Writes request lines for the headless host, runs one host over them with a throwaway
 * configuration folder, and sorts its replies by call id.
 */
#include "main/host_calls.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

#include "test_support/subprocess.h"
#include "test_support/temp_dir.h"

namespace tx::test {

std::string call_line(int id, std::string_view command, const json::Value& args,
                      std::string_view window) {
  return fmt::format(R"({{"id":{},"cmd":"{}","args":{},"window":"{}"}})", id, command, args.dump(),
                     window) +
         "\n";
}

std::map<int, json::Value> run_host_calls(const std::string& input) {
  TempDir config;
  const auto result =
      run_process(bin_dir() / "tarvex-headless", {"--config-dir", config.path().string()}, input);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::map<int, json::Value> replies;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    auto reply = json::Value::parse(line);
    // Events carry no id and unreadable requests are answered with a null one, so neither can be
    // filed.
    if (!reply.contains("id") || !reply["id"].is_number_integer()) continue;
    const int id = reply["id"].get<int>();
    // A later reply with the same id replaces the earlier one, so ids must differ within a run.
    replies[id] = std::move(reply);
  }
  return replies;
}

}  // namespace tx::test
