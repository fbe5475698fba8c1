// Folder watching through the headless host: the replies, the event lines a
// change produces, the error texts, and viewer windows refused.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "json/json.h"
#include "main/host_process.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx {
namespace {

// Writes calls as JSON lines to a headless host and reads its replies and events back from a
// single stream. call_line() builds one call, sent as "main" unless another window is named; the
// command and window are pasted in unescaped, so they must need no escaping. The test watches a
// folder, changes it and ends the watch, and its reads have to follow the order in which lines
// arrive.
std::string call_line(int id, std::string_view command, const json::Value& args,
                      std::string_view window = "main") {
  return fmt::format(R"({{"id":{},"cmd":"{}","args":{},"window":"{}"}})", id, command, args.dump(), window) +
         "\n";
}

TEST(WatchThroughTheHost, AChangeBecomesAnEventLineUntilTheWatchEnds) {
  test::TempDir dir;
  const std::string folder = dir.path().string();
  const json::Value watch{{"path", folder}, {"recursive", true}, {"token", 3}};
  test::HostProcess host;

  host.write(call_line(1, "watch_directory", watch));
  EXPECT_EQ(host.read_line(), R"({"id":1,"ok":null})");
  host.write(call_line(2, "watch_directory", watch, "viewer-1"));
  EXPECT_EQ(host.read_line(), R"({"id":2,"err":"Command watch_directory not allowed by ACL"})");
  host.write(call_line(3, "get_watched_paths", json::Value::object()));
  EXPECT_EQ(json::Value::parse(host.read_line()), json::Value({{"id", 3}, {"ok", {folder}}}));

  test::write_file(dir.path() / "new.txt", "abc");
  // The first line after the write has to be the create event. Further events for the same file
  // stay unread until the loop below skips them.
  const auto event = json::Value::parse(host.read_line());
  EXPECT_EQ(event["event"], "file-system-change");
  EXPECT_TRUE(event["target"].is_null());
  EXPECT_EQ(event["payload"]["kind"], "create");
  EXPECT_EQ(event["payload"]["path"], folder + "/new.txt");

  host.write(call_line(4, "unwatch_directory", {{"path", folder}, {"token", 3}}));
  // The write's own change may still be on its way before the reply.
  std::string line = host.read_line();
  while (json::Value::parse(line).contains("event")) line = host.read_line();
  EXPECT_EQ(line, R"({"id":4,"ok":null})");
  host.write(call_line(5, "get_watched_paths", json::Value::object()));
  EXPECT_EQ(host.read_line(), R"({"id":5,"ok":[]})");
  // The folder was never created, so the system's error 2 (ENOENT) comes back in the reply and the
  // host keeps running.
  host.write(call_line(6, "watch_directory", {{"path", folder + "/missing"}, {"recursive", false}, {"token", 4}}));
  EXPECT_EQ(host.read_line(),
            R"x({"id":6,"err":"Failed to watch directory: No such file or directory (os error 2)"})x");

  EXPECT_EQ(host.finish().code, 0);
}

}  // namespace
}  // namespace tx
