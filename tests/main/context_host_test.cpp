// The context-learning and project-tool commands through the headless host,
// with the store in the host's configuration folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host_calls.h"
#include "test_support/environment_override.h"
#include "test_support/temp_dir.h"

namespace tx {
namespace {

namespace stdfs = std::filesystem;

// Builds a small Go project and an empty configuration path, then sends ten calls to one host run.
// The calls depend on their order: an action is recorded, shows up in suggestions and statistics,
// is cleared, and is then counted again as zero. The remaining calls look at the project folders,
// try a launch that cannot work and ask for audio activity from two windows.
TEST(ContextCommandsThroughTheHost, AllEightOnATemporaryConfigFolder) {
  test::TempDir dir;
  const stdfs::path config = dir.path() / "config";
  const stdfs::path project = dir.path() / "project";
  stdfs::create_directories(project / "tools");
  // This file is what marks the folder as the project root and yields "Go" in the detected stack.
  std::ofstream(project / "go.mod") << "module x\n";
  std::ofstream(project / "tools" / "deploy.sh") << "#!/bin/sh\n";
  // Points audio clients at a socket that does not exist, so call 9 fails the same way whether or
  // not the machine has a sound server.
  test::EnvironmentOverride no_server("PULSE_SERVER", "unix:" + (dir.path() / "nobody").string());

  const auto call = [](int n, std::string_view command, const json::Value& args,
                       std::string_view window = "main") {
    return test::host_call(n, command, args, window);
  };
  // Recorded for /srv/p, while call 2 asks with a trailing slash; both must mean the same context.
  const json::Value action = {{"profile", "work"}, {"context", "/srv/p"}, {"action", "navigate"},
                              {"target", "/srv/p/Docs"}};
  auto replies = test::run_host_calls_in(
      config, {call(1, "record_context_action", action),
               call(2, "get_context_suggestions", json::Value{{"profile", "work"}, {"context", "/srv/p/"}}),
               call(3, "get_context_learning_stats", json::Value::object()),
               call(4, "clear_context_learning", json::Value::object()),
               call(5, "get_context_learning_stats", json::Value::object()),
               call(6, "detect_environment", json::Value{{"path", (project / "tools").string()}}),
               call(7, "scan_script_folders", json::Value{{"paths", json::Value::array({project.string()})}}),
               call(8, "execute_terminal_command",
                    json::Value{{"command", "sh"}, {"args", json::Value::array()},
                                {"cwd", (dir.path() / "missing").string()}}),
               call(9, "get_local_call_activity", json::Value::object()),
               call(10, "get_local_call_activity", json::Value::object(), "viewer-1")});
  // Stops here if a reply is absent, since at() below would throw.
  ASSERT_EQ(replies.size(), 10u);
  EXPECT_EQ(replies.at(1)["ok"], nullptr) << replies.at(1).dump();
  ASSERT_EQ(replies.at(2)["ok"].size(), 1u) << replies.at(2).dump();
  EXPECT_EQ(replies.at(2)["ok"][0]["target"], "/srv/p/Docs");
  EXPECT_EQ(replies.at(3)["ok"], json::Value::parse(R"({"recentEvents":1,"learnedPatterns":1})"));
  EXPECT_EQ(replies.at(4)["ok"], nullptr);
  EXPECT_EQ(replies.at(5)["ok"], json::Value::parse(R"({"recentEvents":0,"learnedPatterns":0})"));
  // The store outlives clearing: its rows are gone but the database file stays.
  EXPECT_TRUE(stdfs::exists(config / "context-learning.sqlite"));
  // Detection was started in tools and had to climb to the parent that holds go.mod.
  EXPECT_EQ(replies.at(6)["ok"]["root_path"], project.string()) << replies.at(6).dump();
  EXPECT_EQ(replies.at(6)["ok"]["tech_stack"].dump(), R"(["Go"])");
  ASSERT_EQ(replies.at(7)["ok"].size(), 1u) << replies.at(7).dump();
  // The path is relative to the scanned folder, not absolute.
  EXPECT_EQ(replies.at(7)["ok"][0]["relative_path"], "tools/deploy.sh");
  // The program exists but its working folder does not, and the message still names the program.
  EXPECT_EQ(replies.at(8)["err"], "Failed to launch sh: No such file or directory (os error 2)");
  EXPECT_EQ(replies.at(9)["err"], "Audio session inspection unavailable");
  EXPECT_EQ(replies.at(10)["err"], "Command get_local_call_activity not allowed by ACL");
}

}  // namespace
}  // namespace tx
