// The drive commands and open_external_target as the page calls them.
#include <gtest/gtest.h>

#include <fstream>

#include "app/dispatcher.h"
#include "fs/drive_health_query.h"
#include "fs/open_target.h"
#include "json/json.h"
#include "test_support/app_fixture.h"
#include "test_support/temp_dir.h"

namespace tx::fs {
namespace {

namespace stdfs = std::filesystem;

// Runs commands by name through the app fixture, as the page does, and compares the reply texts. A
// reply is "ok " followed by JSON, or "err " followed by the message.
class DriveCommands : public ::testing::Test {
 protected:
  std::string call(std::string command, json::Value args = json::Value::object()) {
    return fixture_.run(std::move(command), std::move(args));
  }

  // Declared before the app, so it is destroyed after it and helper files outlive the app that
  // runs them.
  test::TempDir dir_;
  test::AppFixture fixture_;
};

TEST_F(DriveCommands, TheRootIsADrive) {
  // Drops the three characters of "ok " so that the rest parses as JSON.
  const auto drives = json::Value::parse(call("get_drives").substr(3));
  ASSERT_TRUE(drives.is_array());
  bool root = false;
  for (const auto& drive : drives) root = root || drive["letter"] == "/";
  EXPECT_TRUE(root) << drives.dump();
  const auto details = json::Value::parse(call("get_drive_details").substr(3));
  EXPECT_TRUE(details.contains("/")) << details.dump();

  // The reply is an array of two numbers, total then free, hence the comparison of first against
  // second.
  const auto space = json::Value::parse(call("get_drive_space", {{"letter", "/"}}).substr(3));
  ASSERT_EQ(space.size(), 2u);
  EXPECT_GE(space[0].get<std::uint64_t>(), space[1].get<std::uint64_t>());
  EXPECT_EQ(call("get_drive_space", {{"letter", "/no/such"}}), "err Failed to get space info");
}

TEST_F(DriveCommands, StatsRunTheConfiguredHelper) {
  const auto helper = dir_.path() / "helper";
  // The helper echoes the drive it was given as the model, which lets the test see what reached
  // it. The doubled backslash leaves the line break for the shell's printf to expand.
  std::ofstream(helper) << "#!/bin/sh\nprintf '{\"model\":\"%s\",\"query_status\":\"available\"}\\n' "
                           "\"$TX_DRIVE_LETTER\"\n";
  stdfs::permissions(helper, stdfs::perms::owner_all);
  // Registers a query that runs this script, so it has to happen before the first get_drive_stats
  // call.
  fixture_.app().states().manage<DriveHealthQuery>(helper);
  const auto stats = json::Value::parse(call("get_drive_stats", {{"letter", " / "}}).substr(3));
  EXPECT_EQ(stats["model"], "/");
  EXPECT_EQ(stats["query_status"], "available");
  // The helper would have answered "available", so "invalid" shows that its answer was not used.
  EXPECT_EQ(json::Value::parse(call("get_drive_stats", {{"letter", "C:"}}).substr(3))["query_status"],
            "invalid");
}

TEST_F(DriveCommands, OpenExternalTargetHandsOnlyLinksAndExistingPathsToTheLauncher) {
  // Shared ownership, because the opener is kept in the fixture's app and lives on after this test
  // body's locals are gone.
  auto launched = std::make_shared<std::vector<std::string>>();
  fixture_.app().states().manage<ExternalTargetOpener>([launched](const std::string& uri) {
    launched->push_back(uri);
    return Result<void>{};
  });
  const std::string folder = dir_.path().string();
  // Error 2 stands for text that is neither a link nor an existing path, error 5 for a scheme that
  // is not accepted. The last case shows that a leading space is not trimmed away: the text no
  // longer counts as a link.
  const struct {
    std::string target, reply;
  } cases[] = {
      {"https://example.org/a?b=c", "ok null"},
      {"HTTP://example.org", "ok null"},
      {"mailto:someone@example.org", "ok null"},
      {folder, "ok null"},
      {"file://" + folder, "ok null"},
      {"", "err Open target is empty"},
      {" \t\u3000", "err Open target is empty"},
      {"/no/such/file", "err Windows could not open the requested target (ShellExecuteW error 2)"},
      {"rm -rf /", "err Windows could not open the requested target (ShellExecuteW error 2)"},
      {"javascript:alert(1)", "err Windows could not open the requested target (ShellExecuteW error 5)"},
      {"smb://server/share", "err Windows could not open the requested target (ShellExecuteW error 5)"},
      {" https://example.org", "err Windows could not open the requested target (ShellExecuteW error 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("open_external_target", {{"target", c.target}}), c.reply) << c.target;
  EXPECT_EQ(*launched, (std::vector<std::string>{"https://example.org/a?b=c", "HTTP://example.org",
                                                 "mailto:someone@example.org", "file://" + folder,
                                                 "file://" + folder}));
}

}  // namespace
}  // namespace tx::fs
