/*
 * Checks a health log that appends one JSON object per line to app-health.ndjson. The formatting
 * and timestamp tests use fixed inputs and compare exact results. The others append to a temporary
 * folder and read the file back, covering creation, restart, failure and concurrent writers.
 */
#include "core/health_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx::core {
namespace {
namespace fs = std::filesystem;

using test::read_file;

TEST(HealthLog, RecordKeysAndDetailKeysComeInByteOrder) {
  json::Value details = json::Value::object();
  // Inserted in reverse of the expected order, so the sorted output cannot come from insertion
  // order.
  details["visible"] = true;
  details["error"] = nullptr;
  EXPECT_EQ(format_health_record("webview_host_visibility", details, 1700000000123),
            "{\"details\":{\"error\":null,\"visible\":true},\"event\":\"webview_host_visibility\","
            "\"timestampMs\":1700000000123}\n");
  EXPECT_EQ(format_health_record("watchdog_resumed", json::Value::object(), 5),
            "{\"details\":{},\"event\":\"watchdog_resumed\",\"timestampMs\":5}\n");
}

TEST(HealthLog, NonFiniteNumbersInDetailsAreWrittenAsNull) {
  // JSON has no notation for infinity, so writing it as it stands would make the line unparsable.
  json::Value details = {{"ratio", std::numeric_limits<double>::infinity()}};
  EXPECT_EQ(format_health_record("k", details, 0),
            "{\"details\":{\"ratio\":null},\"event\":\"k\",\"timestampMs\":0}\n");
}

TEST(HealthLog, TimestampIsZeroBeforeNineteenSeventy) {
  using namespace std::chrono;
  // Five seconds before the epoch would be -5000 ms; the result is clamped to 0.
  EXPECT_EQ(health_timestamp_ms(system_clock::time_point(seconds(-5))), 0u);
  // This is 1234.999999 ms, which is cut to 1234, not rounded to 1235.
  EXPECT_EQ(health_timestamp_ms(system_clock::time_point(nanoseconds(1'234'999'999))), 1234u);
}

TEST(HealthLog, FirstRecordCreatesTheFolderAndLaterOnesAppend) {
  test::TempDir temp;
  const fs::path dir = temp.path() / "a" / "b";
  append_health_event_at(dir, "first", json::Value::object());
  append_health_event_at(dir, "second", json::Value::object());
  const std::string content = read_file(dir / "app-health.ndjson");
  // Each record ends in one newline, so counting newlines counts records.
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 2);
  EXPECT_NE(content.find("\"event\":\"first\""), std::string::npos);
  EXPECT_LT(content.find("first"), content.find("second"));
  // Folders made for the application's own data are private, whatever the umask.
  for (const fs::path& made : {temp.path() / "a", dir})
    EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all) << made;

  fs::remove(dir / "app-health.ndjson");  // removed while running: started anew
  append_health_event_at(dir, "third", json::Value::object());
  // A handle kept open across the removal would go on writing to the unlinked file, and nothing
  // would be found here.
  const std::string restarted = read_file(dir / "app-health.ndjson");
  EXPECT_EQ(std::count(restarted.begin(), restarted.end(), '\n'), 1);
}

TEST(HealthLog, UnwritableFolderLosesTheRecordQuietly) {
  test::TempDir temp;
  std::ofstream(temp.path() / "blocker").close();  // a file where the folder should be
  // No folder can be made beneath a regular file, so creation fails and the call has to absorb the
  // error.
  EXPECT_NO_THROW(append_health_event_at(temp.path() / "blocker" / "config", "x", json::Value::object()));
  EXPECT_FALSE(fs::exists(temp.path() / "blocker" / "config"));
}

TEST(HealthLog, ConcurrentWritersKeepEveryLineWhole) {
  test::TempDir temp;
  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        // The padding makes each line over 300 bytes long, which gives split or interleaved writes
        // more chance to show.
        append_health_event_at(temp.path(), "concurrent",
                               {{"thread", t}, {"index", i}, {"padding", std::string(300, 'x')}});
      }
    });
  }
  // Reading starts only after each writer has finished, so the line count is final.
  for (auto& writer : writers) writer.join();
  std::ifstream in(temp.path() / "app-health.ndjson");
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    ASSERT_EQ(line.front(), '{');
    ASSERT_EQ(line.back(), '}');
    // Two records run together on one line would pass both brace checks; parsing catches them.
    ASSERT_TRUE(json::Value::parse(line).is_object());
  }
  // 8 threads with 200 records each make 1600 lines, so a lost record shows as well as a broken
  // one.
  EXPECT_EQ(lines, kThreads * kRecords);
}

}  // namespace
}  // namespace tx::core
