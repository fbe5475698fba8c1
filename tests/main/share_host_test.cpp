// The server-share commands through the headless host as the page calls
// them: the path check of a sign-in before the desktop is asked, and a
// listing that needs no server. (Only the main window is granted either
// command; the sign-in's own window check is tested beneath the grants.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.h"
#include "main/host_calls.h"

namespace tx {
namespace {

using test::host_call;

TEST(ShareHost, SignInChecksThePathThenAsksTheDesktop) {
  const struct {
    std::string window;
    std::string path;
    std::string reply;
  } cases[] = {
      // Headless there is no desktop to show the credential dialog.
      {"main", "\\\\PC1\\Music", R"({"id":1,"err":"no display"})"},
      {"main", "//PC1/Music/Sub", R"({"id":2,"err":"no display"})"},
      {"main", "\\\\PC1", R"({"id":3,"err":"no display"})"},
      {"main", "C:\\Data", R"({"id":4,"err":"Invalid UNC network path"})"},
      {"main", "\\\\?\\C:\\Data", R"({"id":5,"err":"Invalid UNC network path"})"},
      {"main", "\\\\.\\pipe\\x", R"({"id":6,"err":"Invalid UNC network path"})"},
      {"main", "\\\\PC1\\C:", R"({"id":7,"err":"Invalid UNC network path"})"},
      {"main", "\\\\PC1\\..", R"({"id":8,"err":"Invalid UNC network path"})"},
  };
  std::vector<std::string> calls;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    calls.push_back(host_call(static_cast<int>(i) + 1, "authenticate_network_share",
                              {{"path", cases[i].path}}, cases[i].window));
  }
  const auto replies = test::run_host_calls(calls);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const int id = static_cast<int>(i) + 1;
    ASSERT_TRUE(replies.contains(id)) << cases[i].path;
    EXPECT_EQ(replies.at(id).dump(), json::Value::parse(cases[i].reply).dump())
        << cases[i].window << " " << cases[i].path;
  }
}

TEST(ShareHost, BlankServerListsNothing) {
  const auto replies = test::run_host_calls({
      host_call(1, "enumerate_server_shares", {{"server", "  NETWORK://\\\\ "}}, "main"),
      host_call(2, "enumerate_server_shares", {{"server", ""}}, "main"),
  });
  ASSERT_EQ(replies.size(), 2U);
  EXPECT_EQ(replies.at(1).dump(), R"({"id":1,"ok":[]})");
  EXPECT_EQ(replies.at(2).dump(), R"({"id":2,"ok":[]})");
}

}  // namespace
}  // namespace tx
