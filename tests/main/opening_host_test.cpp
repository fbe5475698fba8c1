// Opening files and the desktop actions through the headless host, with the
// window permission check in front of them.
#include <gtest/gtest.h>

#include <fstream>

#include "host_calls.h"
#include "test_support/temp_dir.h"

namespace tx {
namespace {

// Ten calls go to the host in a single run, and each reply is then checked by its call's id, so
// the checks do not depend on the order in which the replies arrive.
TEST(OpeningThroughTheHost, AnswersTheMainWindowAndRefusesViewers) {
  test::TempDir dir;
  // One path exists and the other is never created, so call 3 can fail only on the file and call 4
  // only on the program.
  const std::string file = (dir.path() / "a.txt").string();
  std::ofstream(file) << "a";
  const std::string gone = (dir.path() / "gone.txt").string();
  const auto call = [](int id, std::string_view command, const json::Value& args,
                         std::string_view window = "main") {
    return test::host_call(id, command, args, window);
  };
  const auto replies = test::run_host_calls({
      call(1, "get_system_root", json::Value::object()),
      call(2, "get_system_folders", json::Value::object()),
      call(3, "open_with", {{"path", gone}, {"program", "true"}}),
      call(4, "open_with", {{"path", file}, {"program", "tx-no-such-program"}}),
      call(5, "invoke_shell_item_action", {{"paths", {file}}, {"action", "copy"}}),
      call(6, "invoke_shell_item_action", {{"paths", json::Value::array()}, {"action", "paste"}}),
      call(7, "invoke_shell_item_action", {{"paths", {"rel/a"}}, {"action", "cut"}}),
      call(8, "open_with", {{"path", file}, {"program", "true"}}, "viewer-1"),
      call(9, "invoke_shell_item_action", {{"paths", {file}}, {"action", "copy"}}, "viewer-1"),
      call(10, "open_with", {{"path", file}, {"program", "true"}}),
  });

  // A missing key gives null or an empty string, so a reply of the wrong kind shows up as a failed
  // comparison.
  const auto ok = [&](int id) { return replies.at(id).value("ok", json::Value()); };
  const auto err = [&](int id) { return replies.at(id).value("err", std::string()); };
  EXPECT_EQ(ok(1), "/");
  EXPECT_TRUE(ok(2).is_array());
  EXPECT_EQ(err(3), "File not found");
  EXPECT_EQ(err(4), "Failed to launch editor: No such file or directory (os error 2)");
  EXPECT_EQ(err(5), "OpenClipboard failed: no display");
  EXPECT_EQ(err(6), "Unsupported shell item action: paste");
  EXPECT_EQ(err(7), "Shell action path is not absolute: rel/a");
  // Call 8 has the same arguments as call 10, which succeeds, so the window alone decides. Call 9
  // likewise repeats call 5 but gets the ACL text instead of the clipboard error, which shows that
  // permission is checked before the action runs.
  EXPECT_EQ(err(8), "Command open_with not allowed by ACL");
  EXPECT_EQ(err(9), "Command invoke_shell_item_action not allowed by ACL");
  EXPECT_TRUE(replies.at(10).contains("ok")) << replies.at(10).dump();
}

}  // namespace
}  // namespace tx
