// The headless host driven through its standard input, as scripts and
// benchmarks drive it.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "json/json.h"
#include "test_support/subprocess.h"
#include "test_support/temp_dir.h"

namespace tx {
namespace {

// Both vectors hold the same output lines in the same order: parsed for looking up fields, raw
// where the exact text of a reply matters.
struct HostRun {
  int exit_code;
  std::vector<json::Value> lines;
  std::vector<std::string> raw_lines;
};

// Hands the host all of its input at once and collects what it printed by the time it ended. The
// configuration folder lives until this function returns, so it outlasts the process. Each output
// line has to be JSON, and anything on standard error fails the calling test.
HostRun run_host(const std::string& input) {
  test::TempDir config;
  auto result = test::run_process(test::bin_dir() / "tarvex-headless",
                                  {"--config-dir", config.path().string()}, input);
  HostRun run{result.exit_code, {}, {}};
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    run.raw_lines.push_back(line);
    run.lines.push_back(json::Value::parse(line));
  }
  EXPECT_TRUE(result.err.empty()) << result.err;
  return run;
}

// `args` is JSON text already and goes in as it stands, while `command` and `window` are quoted
// without escaping, so they must hold no quotes or backslashes. The closing newline ends the
// request.
std::string call(int id, std::string_view command, std::string_view window = "main",
                 std::string_view args = "{}") {
  return fmt::format(R"({{"id":{},"cmd":"{}","args":{},"window":"{}"}})", id, command, args, window) +
         "\n";
}

// The request leaves out "args" and "window", and is answered all the same.
TEST(HeadlessHost, AnswersAndEndsWithTheInput) {
  const auto run = run_host(R"({"id":1,"cmd":"is_development_build"})" "\n");
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.raw_lines.size(), 1u);
  EXPECT_EQ(run.raw_lines[0], R"({"id":1,"ok":false})");
}

TEST(HeadlessHost, EveryCallPassesThePermissionCheckOfItsWindow) {
  struct Case {
    // `args` comes last with a default, so a case that needs no arguments can stop after its
    // expected error.
    std::string command, window, expected_error, args = "{}";
  };
  // The first two differ from a real command by one added letter and by case, which shows that
  // names must match exactly. A refusal by the ACL and an error from the command itself have
  // different texts, so the text tells how far a call got.
  const Case cases[] = {
      {"is_development_buildx", "main", "Command is_development_buildx not allowed by ACL"},
      {"Is_development_build", "main", "Command Is_development_build not allowed by ACL"},
      {"read_directory", "viewer-1", "Command read_directory not allowed by ACL"},
      {"path_exists", "player", "Command path_exists not allowed by ACL"},
      {"is_development_build", "viewer-1", "Command is_development_build not allowed by ACL"},
      {"viewer_read_request", "main", "Command viewer_read_request not allowed by ACL"},
      // Granted to the window, so the check lets them through to the command.
      {"viewer_read_request", "viewer-1",
       "invalid args `request` for command `viewer_read_request`: command viewer_read_request "
       "missing required key request"},
      {"viewer_window_action", "viewer-",
       "invalid args `action` for command `viewer_window_action`: command viewer_window_action "
       "missing required key action"},
      // Served: the command's own viewer policy answers, after the check let it through.
      {"load_settings", "viewer-2", "Viewer settings store denied", R"({"key":"tx-panels"})"},
      {"save_settings", "viewer-x-y", "Viewer settings write denied",
       R"({"key":"tx-panels","content":"{}"})"},
      {"player_send_window_intent", "player",
       "invalid args `intent` for command `player_send_window_intent`: command "
       "player_send_window_intent missing required key intent"},
      {"plugin:window|outer_size", "player", "Command plugin:window|outer_size not found"},
      {"plugin:window|inner_size", "player", "Command plugin:window|inner_size not allowed by ACL"},
  };
  std::string input;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    input += call(static_cast<int>(i), cases[i].command, cases[i].window, cases[i].args);
  }
  const auto run = run_host(input);
  ASSERT_EQ(run.lines.size(), std::size(cases));
  std::map<int, std::string> errors;
  // Replies are matched by id, the index of the case, and not by their place in the output. Each
  // case must fail, since a reply without "err" has nothing to read here.
  for (const auto& line : run.lines) errors[line.at("id").get<int>()] = line.at("err").get<std::string>();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(errors[static_cast<int>(i)], cases[i].expected_error) << cases[i].command;
  }
}

TEST(HeadlessHost, ConcurrentAsyncCallsEachComeBackOnceWithTheirIds) {
  test::TempDir temp;
  constexpr int kCalls = 200;
  std::string input;
  for (int id = 0; id < kCalls; ++id) {
    // Even ids ask for a folder that exists and odd ids for one that does not: call 4 must answer
    // true and call 7 false. A reply given the id of a neighbouring call would therefore be
    // noticed.
    const auto path = id % 2 == 0 ? temp.path().string() : (temp.path() / "missing").string();
    input += call(id, "path_exists", "main", json::to_text(json::Value{{"path", path}}));
  }
  const auto run = run_host(input);
  EXPECT_EQ(run.exit_code, 0);
  std::map<int, int> seen;
  for (const auto& line : run.lines) {
    const int id = line.at("id").get<int>();
    ++seen[id];
    EXPECT_EQ(line.at("ok").get<bool>(), id % 2 == 0) << id;
  }
  // 200 different ids, each counted once, rule out both lost and repeated replies.
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kCalls));
  for (const auto& [id, count] : seen) EXPECT_EQ(count, 1) << id;
}

// Four lines go in and three replies come out, because the empty line is passed over in silence. A
// request whose id cannot be read is answered with a null id. The columns point into the line: 2
// is the "o" after the brace, 30 the closing brace of the request without an id.
TEST(HeadlessHost, BadLinesAreAnsweredAndDoNotStopTheHost) {
  const auto run = run_host("{oops}\n\n{\"cmd\":\"is_development_build\"}\n" +
                            call(3, "is_development_build"));
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.raw_lines.size(), 3u);
  EXPECT_EQ(run.raw_lines[0], R"({"id":null,"err":"invalid request: key must be a string at line 1 column 2"})");
  EXPECT_EQ(run.raw_lines[1], R"({"id":null,"err":"invalid request: missing field `id` at line 1 column 30"})");
  EXPECT_EQ(run.raw_lines[2], R"({"id":3,"ok":false})");
}

// The path is an array where a string is expected, so the call fails while its arguments are read,
// before any path is looked up.
TEST(HeadlessHost, ArgumentErrorsCarryTheCommandAndKey) {
  const auto run = run_host(call(9, "path_exists", "main", R"({"path":[1]})"));
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(run.lines[0].at("err"),
            "invalid args `path` for command `path_exists`: invalid type: sequence, expected a string");
}

}  // namespace
}  // namespace tx
