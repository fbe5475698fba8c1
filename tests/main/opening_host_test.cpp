// Opening files and the desktop actions through the headless host, with the
// window permission check in front of them.
#include <gtest/gtest.h>

#include <fstream>

#include "main/host_calls.h"
#include "test_support/temp_dir.h"

namespace tx {
namespace {

TEST(OpeningThroughTheHost, AnswersTheMainWindowAndRefusesViewers) {
  test::TempDir dir;
  const std::string file = (dir.path() / "a.txt").string();
  std::ofstream(file) << "a";
  const std::string gone = (dir.path() / "gone.txt").string();
  using test::call_line;
  const auto replies = test::run_host_calls(
      call_line(1, "get_system_root", json::Value::object()) +
      call_line(2, "get_system_folders", json::Value::object()) +
      call_line(3, "open_with", {{"path", gone}, {"program", "true"}}) +
      call_line(4, "open_with", {{"path", file}, {"program", "tx-no-such-program"}}) +
      call_line(5, "invoke_shell_item_action", {{"paths", {file}}, {"action", "copy"}}) +
      call_line(6, "invoke_shell_item_action", {{"paths", json::Value::array()}, {"action", "paste"}}) +
      call_line(7, "invoke_shell_item_action", {{"paths", {"rel/a"}}, {"action", "cut"}}) +
      call_line(8, "open_with", {{"path", file}, {"program", "true"}}, "viewer-1") +
      call_line(9, "invoke_shell_item_action", {{"paths", {file}}, {"action", "copy"}}, "viewer-1") +
      call_line(10, "open_with", {{"path", file}, {"program", "true"}}));

  const auto ok = [&](int id) { return replies.at(id).value("ok", json::Value()); };
  const auto err = [&](int id) { return replies.at(id).value("err", std::string()); };
  EXPECT_EQ(ok(1), "/");
  EXPECT_TRUE(ok(2).is_array());
  EXPECT_EQ(err(3), "File not found");
  EXPECT_EQ(err(4), "Failed to launch editor: No such file or directory (os error 2)");
  EXPECT_EQ(err(5), "OpenClipboard failed: no display");
  EXPECT_EQ(err(6), "Unsupported shell item action: paste");
  EXPECT_EQ(err(7), "Shell action path is not absolute: rel/a");
  EXPECT_EQ(err(8), "Command open_with not allowed by ACL");
  EXPECT_EQ(err(9), "Command invoke_shell_item_action not allowed by ACL");
  EXPECT_TRUE(replies.at(10).contains("ok")) << replies.at(10).dump();
}

}  // namespace
}  // namespace tx
