// The operation commands and the close commands through the headless host,
// as the page sends them.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "json/json.h"
#include "test_support/subprocess.h"
#include "test_support/temp_dir.h"

namespace tx {
namespace {

// Every reply by its call's id: "ok {json}" or "err {text}".
std::map<int, std::string> replies_by_id(const test::TempDir& config,
                                         const std::vector<std::string>& calls) {
  // One line per call, with its index in the list as id, so the keys of an expected map are
  // positions in the calls.
  std::string input;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // The doubled braces are fmt's escape for literal ones. The first call becomes
    // {"id":0,"window":"main","cmd":"register_operation",...}.
    input += fmt::format(R"({{"id":{},"window":"main",{}}})", i, calls[i]) + "\n";
  }
  const auto result = test::run_process(test::bin_dir() / "tarvex-headless",
                                        {"--config-dir", config.path().string()}, input);
  // An ASSERT cannot be used here, because it returns without a value and this function returns a
  // map.
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::map<int, std::string> replies;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    const json::Value reply = json::Value::parse(line);
    if (!reply.contains("id")) continue;  // an event
    // The prefix keeps a successful string apart from an error text, and a null result becomes "ok
    // null".
    replies[reply["id"].get<int>()] =
        reply.contains("ok") ? "ok " + reply["ok"].dump() : "err " + reply["err"].get<std::string>();
  }
  return replies;
}

// Call this after replies_by_id, when the host has exited and its log is complete. If the log file
// does not exist the loop reads nothing and the result is empty.
std::vector<json::Value> health_records(const test::TempDir& config, std::string_view event) {
  std::vector<json::Value> found;
  std::ifstream in(config.path() / "app-health.ndjson");
  for (std::string line; std::getline(in, line);) {
    json::Value record = json::Value::parse(line);
    if (record["event"] == event) found.push_back(std::move(record));
  }
  return found;
}

// A single operation is registered, paused, resumed and cancelled in one run, with calls for an
// unknown id in between. No prompt is ever open, so every answer to one meets that case.
TEST(OperationsHost, TheInterfaceSteersARegisteredOperation) {
  test::TempDir config;
  const std::vector<std::string> calls = {
      R"("cmd":"register_operation","args":{"opId":"op-1"})",
      R"("cmd":"pause_operation","args":{"opId":"op-1"})",
      R"("cmd":"resume_operation","args":{"opId":"op-1"})",
      R"("cmd":"respond_operation_prompt","args":{"opId":"op-1","choice":"skip"})",
      R"("cmd":"respond_operation_prompt","args":{"opId":"op-1","choice":"Skip"})",
      R"("cmd":"cancel_operation","args":{"opId":"op-1"})",
      R"("cmd":"cancel_operation","args":{"opId":"op-1"})",
      R"("cmd":"cancel_operation","args":{"opId":"nobody"})",
      R"("cmd":"pause_operation","args":{"opId":"nobody"})",
      R"("cmd":"respond_operation_prompt","args":{"opId":"op-1","choice":"abort"})",
  };
  // Id 3 has a valid choice and fails on the missing prompt, while id 4 fails on its capital
  // letter first, so the choice is checked before the prompt. With "abort" the missing prompt is
  // no error.
  const std::map<int, std::string> expected = {
      {0, "ok null"},
      {1, "ok true"},
      {2, "ok true"},
      {3, "err Operation prompt not found: op-1"},
      {4, "err Unknown prompt choice: Skip"},
      {5, "ok true"},
      {6, "ok true"},
      {7, "ok false"},
      {8, "ok false"},
      {9, "ok null"},
  };
  EXPECT_EQ(replies_by_id(config, calls), expected);

  // Ids 5 and 6 cancel op-1 twice and id 7 cancels an unknown operation, yet only one record is
  // written.
  const auto cancels = health_records(config, "operation_cancel_requested");
  ASSERT_EQ(cancels.size(), 1u);  // one per operation, however often it is cancelled
  // The record holds 64 lowercase hex digits in place of the plain id "op-1", and no other detail
  // beside it.
  const std::string digest = cancels[0]["details"]["opId"].get<std::string>();
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(cancels[0]["details"].size(), 1u);
}

TEST(OperationsHost, ACancelledCloseReleasesWhatOnlyThePageHeld) {
  test::TempDir config;
  const std::vector<std::string> calls = {
      R"("cmd":"register_operation","args":{"opId":"page-1"})",
      R"("cmd":"begin_app_close","args":{"cancel":false})",
      R"("cmd":"app_close_status")",
      R"("cmd":"register_operation","args":{"opId":"page-2"})",
      R"("cmd":"commit_app_close")",
      R"("cmd":"begin_app_close","args":{"cancel":true})",
      R"("cmd":"app_close_status")",
      R"("cmd":"abandon_app_close")",
      R"("cmd":"register_operation","args":{"opId":"page-1"})",
      R"("cmd":"begin_app_close","args":{"cancel":true})",
      R"("cmd":"commit_app_close")",
  };
  // While page-1 is registered, the close started at 1 reports active work at 2, turns away page-2
  // at 3 and cannot commit at 4. Starting it again with cancel at 5 releases page-1, so 6 answers
  // false. Abandoning at 7 lets page-1 register again at 8, and this time cancel and commit go
  // straight through.
  const std::map<int, std::string> expected = {
      {0, "ok null"},
      {1, "ok null"},
      {2, "ok true"},
      {3, "err Application is closing"},
      {4, "err CLOSE_OPERATIONS_ACTIVE"},
      {5, "ok null"},
      {6, "ok false"},
      {7, "ok null"},
      {8, "ok null"},
      {9, "ok null"},
      {10, "ok null"},
  };
  EXPECT_EQ(replies_by_id(config, calls), expected);
}

}  // namespace
}  // namespace tx
