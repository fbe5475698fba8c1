// Detecting the search engines through the headless host, with stand-ins
// of the desktop-search tool's program on PATH and its pipe in the runtime
// folder, and without them.
#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/everything/pipe_standin.h"
#include "host_calls.h"
#include "test_support/environment_override.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx {
namespace {

namespace stdfs = std::filesystem;

// Five failures in the order the host reports them, joined by "; ". They are matched as the end of
// a longer message, so order and punctuation count, while the text before them is left open.
const std::string kWindowFailures =
    "default: IPC window not found; 1.5a: IPC window not found; 1.5: IPC window not found; "
    "Everything: IPC window not found; Everything 1.5a: IPC window not found";

// Starts a new host on each call, so the PATH and XDG_RUNTIME_DIR overrides must already be in
// place when it is called. Returns the whole reply, leaving the caller to look for "ok" or "err".
json::Value detect(std::string_view window = "main") {
  const auto replies = test::run_host_calls({test::host_call(1, "detect_search_providers",
                                                             json::Value::object(), window)});
  return replies.at(1);
}

TEST(SearchProvidersThroughTheHost, ReportsTheToolsThatAnswer) {
  test::TempDir dir;
  const stdfs::path bin = dir.path() / "bin";
  stdfs::create_directories(bin);
  stdfs::copy_file(stdfs::path(TX_EVERYTHING_FIXTURE_DIR) / "es.exe", bin / "es.exe");
  stdfs::permissions(bin / "es.exe", stdfs::perms::owner_all);
  test::write_file(bin / "version", "1.1.0.30\n");
  test::write_file(bin / "tool-version", "1.5.0.1383a\n");
  // The pipe sits directly in the folder that becomes XDG_RUNTIME_DIR below, which is where the
  // host looks for it.
  const std::string pipe = (dir.path() / "Everything IPC").string();
  test::PipeStandIn standin(pipe, {.read_request = false});
  const test::EnvironmentOverride path("PATH", bin.string() + ":/usr/bin:/bin");
  const test::EnvironmentOverride runtime("XDG_RUNTIME_DIR", dir.path().string());

  // Doubled braces are literal ones for fmt, and {0} puts the same pipe path in two places. The
  // array is compared whole, so the order of the providers and the null fields are checked too.
  const json::Value expected = json::Value::parse(fmt::format(
      R"([{{"provider":"native","available":true,"version":null,"executable":null,"message":null}},
          {{"provider":"everything-ipc","available":true,"version":"Everything 1.5 named pipe",
            "executable":"{0}","message":"Everything 1.5 pipe search available at {0}"}},
          {{"provider":"everything-cli","available":true,"version":"ES 1.1.0.30 / Everything 1.5.0.1383a",
            "executable":"es.exe","message":null}}])",
      pipe));
  EXPECT_EQ(detect().value("ok", json::Value()), expected);
  EXPECT_EQ(detect("viewer-1").value("err", std::string()),
            "Command detect_search_providers not allowed by ACL");
}

TEST(SearchProvidersThroughTheHost, ExplainsWhatIsMissing) {
  test::TempDir dir;
  // The folder "empty" is never created, so only the system folders remain to be searched.
  const test::EnvironmentOverride path("PATH", (dir.path() / "empty").string() + ":/usr/bin:/bin");
  const test::EnvironmentOverride runtime("XDG_RUNTIME_DIR", dir.path().string());
  const json::Value reply = detect();
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  const json::Value& statuses = reply["ok"];
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[1]["provider"], "everything-ipc");
  EXPECT_EQ(statuses[1]["available"], false);
  // Only the end is compared; the start of the message is not fixed by this test.
  EXPECT_TRUE(statuses[1]["message"].get<std::string>().ends_with(kWindowFailures)) << statuses[1];
  EXPECT_EQ(statuses[2], json::Value::parse(R"({"provider":"everything-cli","available":false,
      "version":null,"executable":null,
      "message":"es.exe was not found in PATH or common Everything install folders."})"));
}

}  // namespace
}  // namespace tx
