// Calls written to one run of the headless host, and its replies by call id.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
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

// A command made both from the main window and from a viewer window.
struct MainOnlyCall {
  int run;  // calls of one run may run at once; later runs see what earlier ones wrote
  std::string command;
  json::Value args;
  std::string reply;  // the main window's JSON reply, or "err:" and its failure text
};

// Runs the calls run by run, each from "viewer-1" (refused by the ACL) and
// from "main" (answered with its reply).
inline void expect_main_window_only(const std::vector<MainOnlyCall>& commands) {
  int last_run = 0;
  for (const auto& command : commands) last_run = std::max(last_run, command.run);
  for (int run = 0; run <= last_run; ++run) {
    std::vector<std::string> calls;
    for (std::size_t i = 0; i < commands.size(); ++i) {
      if (commands[i].run != run) continue;
      calls.push_back(host_call(static_cast<int>(1000 + i), commands[i].command, commands[i].args, "viewer-1"));
      calls.push_back(host_call(static_cast<int>(i), commands[i].command, commands[i].args, "main"));
    }
    auto replies = run_host_calls(calls);
    for (std::size_t i = 0; i < commands.size(); ++i) {
      if (commands[i].run != run) continue;
      const auto& reply = replies[static_cast<int>(i)];
      EXPECT_EQ(replies[static_cast<int>(1000 + i)]["err"], "Command " + commands[i].command + " not allowed by ACL");
      if (commands[i].reply.starts_with("err:")) {
        EXPECT_EQ(reply["err"], commands[i].reply.substr(4)) << commands[i].command << " " << reply.dump();
      } else {
        EXPECT_EQ(reply["ok"], json::Value::parse(commands[i].reply)) << commands[i].command << " " << reply.dump();
      }
    }
  }
}

}  // namespace tx::test
