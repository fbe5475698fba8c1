// The remote commands through the headless host, without a server: the
// connect record's argument errors, the protocol choice, a refused TCP
// connection, and the answers for a session that does not exist.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/host_calls.h"

namespace tx::test {
namespace {

// Both tests put all their calls into one batch, pass it to run_host_calls and look the replies up
// by id, which for the table rows is the row's index. This helper builds a connect record that is
// complete unless a case spoils it: the port is a JSON value rather than a number type, so that -1
// and 70000 reach the host unchanged. The connect cases depend on nothing listening on loopback
// port 1, and the session cases on no connect having come before them.
json::Value remote_config(const json::Value& port, const std::string& protocol = "sftp") {
  return {{"id", "a"}, {"host", "127.0.0.1"}, {"port", port}, {"username", "u"}, {"password", "p"},
          {"protocol", protocol}};
}

TEST(RemoteHost, ConnectReadsItsRecordAndChoosesTheProtocolExactly) {
  // Only the host is taken out of an otherwise complete record, so the error can be about no other
  // field.
  json::Value no_host = remote_config(1);
  no_host.erase("host");
  struct Case {
    json::Value args;
    std::string expected;
  };
  // The rows follow the stages of a connect: the missing record, its fields, the protocol name,
  // then the network. "SFTP" with port 1 gets the protocol error and not a refused connection, so
  // the name is matched with its case and before any connection is tried.
  const std::vector<Case> cases = {
      {json::Value::object(),
       "invalid args `config` for command `connect_remote`: command connect_remote missing required key config"},
      {{{"config", no_host}}, "invalid args `config` for command `connect_remote`: missing field `host`"},
      {{{"config", remote_config(70000)}},
       "invalid args `config` for command `connect_remote`: invalid value: integer `70000`, expected u16"},
      {{{"config", remote_config(-1)}},
       "invalid args `config` for command `connect_remote`: invalid value: integer `-1`, expected u16"},
      {{{"config", remote_config(1, "SFTP")}}, "Unsupported protocol"},
      {{{"config", remote_config(1, "webdav")}}, "Unsupported protocol"},
      // Nothing listens on loopback port 1; the array form without its
      // ninth value reads as well.
      {{{"config", remote_config(1)}}, "TCP Connection failed: Connection refused (os error 111)"},
      {{{"config", json::Value::array({"a", nullptr, nullptr, "127.0.0.1", 1, "u", "p", "sftp"})}},
       "TCP Connection failed: Connection refused (os error 111)"},
      {{{"config", remote_config(1, "ftp")}},
       "FTP Connection failed: Connection error: Connection refused (os error 111)"},
  };
  std::vector<std::string> calls;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The row index serves as the call id, which ties each reply to its expected text below.
    calls.push_back(host_call(static_cast<int>(i), "connect_remote", cases[i].args, "main"));
  }
  const auto replies = run_host_calls(calls);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(replies.at(static_cast<int>(i))["err"], cases[i].expected) << cases[i].args.dump();
  }
}

TEST(RemoteHost, EveryOperationOnAnUnknownSessionIsRefusedAndDisconnectIsNull) {
  // No call in this batch connects, so every operation carries complete arguments and can fail
  // only at the lookup of the session.
  const json::Value id = "never-connected";
  const std::vector<std::pair<std::string, json::Value>> operations = {
      {"list_remote", {{"sessionId", id}, {"path", "/"}}},
      {"remote_read_file", {{"sessionId", id}, {"path", "/a"}}},
      {"remote_write_file", {{"sessionId", id}, {"path", "/a"}, {"content", {1, 2}}}},
      {"remote_delete", {{"sessionId", id}, {"path", "/a"}}},
      {"remote_rename", {{"sessionId", id}, {"oldPath", "/a"}, {"newPath", "/b"}}},
      {"remote_mkdir", {{"sessionId", id}, {"path", "/d"}}},
  };
  std::vector<std::string> calls;
  for (std::size_t i = 0; i < operations.size(); ++i) {
    calls.push_back(host_call(static_cast<int>(i), operations[i].first, operations[i].second, "main"));
  }
  // Id 100 keeps clear of the table's ids, 0 to 5.
  calls.push_back(host_call(100, "disconnect_remote", {{"sessionId", id}}, "main"));
  const auto replies = run_host_calls(calls);
  for (std::size_t i = 0; i < operations.size(); ++i) {
    EXPECT_EQ(replies.at(static_cast<int>(i))["err"], "Session not found") << operations[i].first;
  }
  // The whole reply is compared, so an added key or an error in place of the null would show.
  EXPECT_EQ(replies.at(100).dump(), R"({"id":100,"ok":null})");
}

}  // namespace
}  // namespace tx::test
