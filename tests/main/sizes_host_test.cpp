// The branch view, size tree and folder size through the headless host,
// with the permission check of the calling window in front of them.
#include <gtest/gtest.h>

#include <filesystem>

#include "host_calls.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx {
namespace {

using test::host_call;

// A single batch of thirteen calls runs over one small tree: ids 1 to 8 come from the main window
// and 11 to 15 from a viewer. The replies are then checked by id, first the values, then the path
// errors, then the refusals. The place of the abort just ahead of the size calculation is part of
// the test, so the calls should keep their order.
TEST(SizesThroughTheHost, MainWindowIsAnsweredAndViewersAreRefused) {
  test::TempDir dir;
  std::filesystem::create_directory(dir.path() / "sub");
  // 5 bytes here and 3 in sub/b.txt make the 8 expected as the total size below.
  test::write_file(dir.path() / "a.txt", "12345");
  test::write_file(dir.path() / "sub/b.txt", "123");
  const std::string root = dir.path().string();
  const std::string file = (dir.path() / "a.txt").string();
  const json::Value folder = {{"path", root}};

  const auto replies = test::run_host_calls({
      host_call(1, "read_branch_view", folder, "main"),
      host_call(2, "scan_folder_tree", {{"path", root}, {"depth", 1}}, "main"),
      host_call(3, "abort_calculation", json::Value::object(), "main"),
      host_call(4, "calculate_folder_size", folder, "main"),
      host_call(5, "reset_abort", json::Value::object(), "main"),
      host_call(6, "read_branch_view", {{"path", root + "/nope"}}, "main"),
      host_call(7, "scan_folder_tree", {{"path", file}, {"depth", 1}}, "main"),
      host_call(8, "calculate_folder_size", {{"path", file}}, "main"),
      host_call(11, "read_branch_view", folder, "viewer-1"),
      host_call(12, "scan_folder_tree", {{"path", root}, {"depth", 1}}, "viewer-1"),
      host_call(13, "calculate_folder_size", folder, "viewer-1"),
      host_call(14, "abort_calculation", json::Value::object(), "viewer-1"),
      host_call(15, "reset_abort", json::Value::object(), "viewer-1"),
  });
  // Fatal on a wrong count, because the lookups with at() below would throw for a missing id.
  ASSERT_EQ(replies.size(), 13u);

  // The branch view is flat: the file in sub appears under its relative name, and sub has no entry
  // of its own.
  const json::Value& view = replies.at(1).at("ok");
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view[0]["name"], "a.txt");
  EXPECT_EQ(view[1]["name"], "sub/b.txt");
  EXPECT_EQ(view[1]["is_dir"], false);

  // With depth 1 the folder sub is listed but not opened, so its children are null; its 3 bytes
  // are still part of the total.
  const json::Value& tree = replies.at(2).at("ok");
  EXPECT_EQ(tree["size"], 8);
  ASSERT_EQ(tree["children"].size(), 2u);
  EXPECT_EQ(tree["children"][0]["name"], "a.txt");
  EXPECT_EQ(tree["children"][1]["path"], root + "/sub");
  EXPECT_TRUE(tree["children"][1]["children"].is_null());

  // An abort sent while nothing runs does not stop the next calculation.
  EXPECT_TRUE(replies.at(3).at("ok").is_null());
  EXPECT_EQ(replies.at(4).at("ok"), 8);
  EXPECT_TRUE(replies.at(5).at("ok").is_null());

  // A missing path and a path that leads to a file get different errors, each quoting the path as
  // it was sent.
  EXPECT_EQ(replies.at(6).at("err"), "Path does not exist: " + root + "/nope");
  EXPECT_EQ(replies.at(7).at("err"), "Path is not a directory: " + file);
  EXPECT_EQ(replies.at(8).at("err"), "Path is not a directory: " + file);

  // The first element spells out std::pair so that the type of the list can be deduced; the others
  // are converted to it.
  for (const auto& [id, command] : {std::pair{11, "read_branch_view"}, {12, "scan_folder_tree"},
                                    {13, "calculate_folder_size"}, {14, "abort_calculation"},
                                    {15, "reset_abort"}}) {
    EXPECT_EQ(replies.at(id).at("err"), fmt::format("Command {} not allowed by ACL", command));
  }
}

}  // namespace
}  // namespace tx
