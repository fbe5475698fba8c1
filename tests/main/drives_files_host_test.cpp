// Drive and file commands through the headless host, with the permission
// check of the calling window in front of them.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "json/json.h"
#include "host_calls.h"
#include "test_support/temp_dir.h"

namespace tx {
namespace {

using test::host_call;
using test::run_host_calls;

TEST(DrivesAndFilesThroughTheHost, MainWindowIsAnsweredAndViewersAreRefused) {
  test::TempDir folder;
  const auto file = (folder.path() / "note.txt").string();
  std::ofstream(file) << "h\xC3\xA9llo";
  const struct {
    std::string command;
    json::Value args;
  } commands[] = {
      {"get_drives", json::Value::object()},
      {"get_drive_space", {{"letter", "/"}}},
      {"read_text_file", {{"path", file}}},
      {"read_bytes_chunk", {{"path", file}, {"offset", 1}, {"length", 2}}},
  };
  std::vector<std::string> calls;
  for (std::size_t i = 0; i < std::size(commands); ++i) {
    calls.push_back(host_call(static_cast<int>(i), commands[i].command, commands[i].args, "main"));
    calls.push_back(host_call(static_cast<int>(100 + i), commands[i].command, commands[i].args, "viewer-1"));
  }
  auto replies = run_host_calls(calls);

  const auto drives = replies[0]["ok"];
  ASSERT_TRUE(drives.is_array()) << replies[0].dump();
  EXPECT_TRUE(std::any_of(drives.begin(), drives.end(), [](const auto& d) { return d["letter"] == "/"; }));
  const auto space = replies[1]["ok"];
  ASSERT_EQ(space.size(), 2u) << replies[1].dump();
  EXPECT_GE(space[0].get<std::uint64_t>(), space[1].get<std::uint64_t>());
  EXPECT_EQ(replies[2]["ok"], "h\xC3\xA9llo");
  EXPECT_EQ(replies[3]["ok"], json::Value::parse("[195,169]"));

  for (std::size_t i = 0; i < std::size(commands); ++i) {
    EXPECT_EQ(replies[static_cast<int>(100 + i)]["err"],
              "Command " + commands[i].command + " not allowed by ACL");
  }
}

TEST(DrivesAndFilesThroughTheHost, DriveStatsRunTheInstalledHelper) {
  auto replies = run_host_calls({host_call(1, "get_drive_stats", {{"letter", "/"}}, "main"),
                                 host_call(2, "get_drive_stats", {{"letter", "C:"}}, "main")});
  const auto stats = replies[1]["ok"];
  ASSERT_TRUE(stats.is_object()) << replies[1].dump();
  // The root of any machine is a drive with a file system; whether a disk
  // lies behind it depends on the machine (containers have none).
  EXPECT_FALSE(stats["file_system"].get<std::string>().empty()) << stats.dump();
  EXPECT_NE(stats["query_status"], "failed") << stats.dump();
  EXPECT_NE(stats["query_status"], "invalid") << stats.dump();
  EXPECT_EQ(replies[2]["ok"]["query_status"], "invalid");
}

}  // namespace
}  // namespace tx
