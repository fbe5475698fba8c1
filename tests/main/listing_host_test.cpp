// Folder listings through the headless host, with the window permission
// check in front of them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "json/json.h"
#include "host_calls.h"
#include "test_support/temp_dir.h"

namespace tx {
namespace {

std::map<int, json::Value> run_host(const std::vector<std::string>& calls) {
  return test::run_host_calls(calls);
}

// Takes the window before the arguments, so that it stands beside the command in the tests;
// host_call wants it last.
std::string call(int id, std::string_view command, std::string_view window, const json::Value& args) {
  return test::host_call(id, command, args, window);
}

// Asks for a folder, the same folder with a limit of 0, a file and a relative path in one run, and
// matches the replies by id.
TEST(ListingHost, MainWindowListsFoldersAndClassifiesPaths) {
  test::TempDir dir;
  std::ofstream(dir.path() / "b.txt") << "hello";
  std::filesystem::create_directory(dir.path() / "a-folder");
  const json::Value folder = {{"path", dir.path().string()}};
  const auto replies = run_host({
      call(1, "read_directory", "main", folder),
      call(2, "read_directory", "main", {{"path", dir.path().string()}, {"limit", 0}}),
      call(3, "read_directory", "main", {{"path", (dir.path() / "b.txt").string()}}),
      call(4, "inspect_local_navigation_target", "main", folder),
      call(5, "inspect_local_navigation_target", "main", {{"path", "relative"}}),
  });
  // Stops here when a reply is missing, before the lookups by id.
  ASSERT_EQ(replies.size(), 5u);

  const json::Value& listing = replies.at(1).at("ok");
  // Entries are checked by position, so the order of the listing is part of what is expected.
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing[0]["name"], "a-folder");
  EXPECT_EQ(listing[0]["is_dir"], true);
  EXPECT_EQ(listing[1]["name"], "b.txt");
  // The five bytes of "hello", written without a line feed.
  EXPECT_EQ(listing[1]["size"], 5);
  // A limit of 0 still yields one entry, though the folder holds two.
  EXPECT_EQ(replies.at(2).at("ok").size(), 1u);
  EXPECT_EQ(replies.at(3).at("err"), "Path is not a directory: " + (dir.path() / "b.txt").string());
  EXPECT_EQ(replies.at(4).at("ok"), "directory");
  // A path that is not absolute is a normal answer here, not an error.
  EXPECT_EQ(replies.at(5).at("ok"), "invalid");
}

// Both commands get "/", a folder that exists, so that the refusal comes from the window's label
// and not from the path.
TEST(ListingHost, ViewerWindowsMayNotBrowse) {
  const json::Value args = {{"path", "/"}};
  const auto replies = run_host({call(1, "read_directory", "viewer-1", args),
                                 call(2, "inspect_local_navigation_target", "viewer-1", args)});
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies.at(1).at("err"), "Command read_directory not allowed by ACL");
  EXPECT_EQ(replies.at(2).at("err"), "Command inspect_local_navigation_target not allowed by ACL");
}

}  // namespace
}  // namespace tx
