// `scan_duplicate_media` through the headless host: its replies and error
// texts, the events of the operation "analyze", pause and cancel from the
// page during a scan, and a viewer window refused.
#include <gtest/gtest.h>

#include <fstream>

#include "json/json.h"
#include "main/host_calls.h"
#include "main/host_session.h"
#include "test_support/environment_override.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx {
namespace {

json::Value scan_args(const std::string& root, std::string_view op, std::string_view algorithm = "sha256-staged") {
  return {{"request",
           {{"root", root}, {"recursive", true}, {"pictures", true}, {"videos", true},
            {"includeCloudFiles", false}, {"algorithmId", algorithm}, {"opId", op}}}};
}

TEST(DuplicateScanHost, RepliesErrorsAndTheViewerRefused) {
  test::TempDir dir;
  test::EnvironmentOverride cache_home("XDG_CACHE_HOME", (dir.path() / "cache").string());
  const auto root = dir.path() / "media";
  std::filesystem::create_directories(root / "sub");
  test::write_file(root / "a.jpg", "same");
  test::write_file(root / "sub" / "b.mov", "same");
  test::write_file(root / "c.png", "diff");
  const auto replies = test::run_host_calls({
      test::host_call(1, "scan_duplicate_media", scan_args(root.string(), "op-1"), "main"),
      test::host_call(2, "scan_duplicate_media", scan_args(root.string(), "op-2", "Phash-dct64"), "main"),
      test::host_call(3, "scan_duplicate_media", scan_args("media", "op-3"), "main"),
      test::host_call(4, "scan_duplicate_media", scan_args(root.string(), "op-4", "dhash-gradient64"), "main"),
      test::host_call(5, "scan_duplicate_media", scan_args(root.string(), "op-5"), "viewer-1"),
  });
  const json::Value& exact = replies.at(1)["ok"];
  ASSERT_EQ(exact["groups"].size(), 1u) << replies.at(1).dump();
  EXPECT_EQ(exact["groups"][0]["files"][0]["path"], (root / "a.jpg").string());
  EXPECT_EQ(exact["groups"][0]["files"][1]["mediaKind"], "video");
  EXPECT_EQ(exact["stats"]["candidateFiles"], 3);
  EXPECT_EQ(replies.at(2).value("err", std::string()), "Unknown content intelligence strategy: Phash-dct64");
  EXPECT_EQ(replies.at(3).value("err", std::string()), "Analysis root must be an existing absolute folder");
  // Two pictures no decoder reads: counted, not fatal.
  EXPECT_EQ(replies.at(4)["ok"]["stats"]["errors"], 2) << replies.at(4).dump();
  EXPECT_EQ(replies.at(4)["ok"]["algorithm"], (json::Value{{"id", "dhash-gradient64"}, {"version", 1}, {"exact", false}}));
  EXPECT_EQ(replies.at(5).value("err", std::string()), "Command scan_duplicate_media not allowed by ACL");
}

// The page registers the id and pauses it before the scan takes it over, so
// the scan is held at its first check; a cancel ends it there, a resume
// lets it finish.
TEST(DuplicateScanHost, PauseAndCancelDuringAScan) {
  test::TempDir dir;
  test::EnvironmentOverride cache_home("XDG_CACHE_HOME", (dir.path() / "cache").string());
  const auto root = dir.path() / "media";
  std::filesystem::create_directories(root);
  test::write_file(root / "a.jpg", "same");
  test::write_file(root / "b.jpg", "same");

  test::HostSession session;
  session.send(1, "register_operation", {{"opId", "op-1"}});
  EXPECT_TRUE(session.reply(1).contains("ok"));
  session.send(2, "pause_operation", {{"opId", "op-1"}});
  EXPECT_TRUE(session.reply(2).contains("ok"));
  session.send(3, "scan_duplicate_media", scan_args(root.string(), "op-1"));
  EXPECT_EQ(json::Value::parse(session.event("op-start"))["operation"], "analyze");
  // Another scan answers while this one sleeps on its pool thread.
  session.send(4, "scan_duplicate_media", scan_args(root.string(), "op-9"));
  EXPECT_TRUE(session.reply(4).contains("ok"));
  EXPECT_EQ(json::Value::parse(session.event("op-start"))["op_id"], "op-9");
  EXPECT_FALSE(session.seen("{\"id\":3,"));
  session.send(5, "cancel_operation", {{"opId", "op-1"}});
  EXPECT_EQ(session.reply(3).value("err", std::string()), "Analysis cancelled");
  json::Value cancelled = json::Value::parse(session.event("op-complete"));
  if (cancelled["op_id"] == "op-9") cancelled = json::Value::parse(session.event("op-complete"));
  EXPECT_EQ(cancelled["user_cancelled"], true);
  EXPECT_EQ(cancelled["success"], false);

  session.send(6, "register_operation", {{"opId", "op-2"}});
  EXPECT_TRUE(session.reply(6).contains("ok"));
  session.send(7, "pause_operation", {{"opId", "op-2"}});
  EXPECT_TRUE(session.reply(7).contains("ok"));
  session.send(8, "scan_duplicate_media", scan_args(root.string(), "op-2"));
  EXPECT_EQ(json::Value::parse(session.event("op-start"))["op_id"], "op-2");
  session.send(9, "resume_operation", {{"opId", "op-2"}});
  const json::Value done = session.reply(8);
  ASSERT_TRUE(done.contains("ok")) << done.dump();
  EXPECT_EQ(done["ok"]["groups"].size(), 1u);
  // The other scans' events come first; each wait has the session's deadline.
  const auto event_of_op_2 = [&](std::string_view name) {
    for (;;) {
      json::Value payload = json::Value::parse(session.event(name));
      if (payload["op_id"] == "op-2") return payload;
    }
  };
  EXPECT_EQ(event_of_op_2("op-phase")["phase"], "finalizing");
  EXPECT_EQ(event_of_op_2("op-complete")["success"], true);
  EXPECT_FALSE(session.seen("{\"event\":\"operation-paused-ack\""));
}

}  // namespace
}  // namespace tx
