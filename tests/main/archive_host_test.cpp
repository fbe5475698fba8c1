// Archive creation, testing and the recovery of an interrupted publication
// through the headless host, which repairs publications before its first call.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host_calls.h"
#include "test_support/environment_override.h"
#include "test_support/temp_dir.h"

namespace tx {
namespace {

namespace stdfs = std::filesystem;

// Runs the headless host as a fresh process for each batch of calls, passing one JSON call per
// line and collecting the replies by id. Because no process outlives its batch, anything one run
// leaves for the next must be on disk in the configuration folder or beside the archive. The first
// test uses this to plant an interrupted swap, then checks recovery, creation and refusal over
// three runs. The second builds a 7z file with an outside tool and reads it through the shared
// host helper under a changed locale.
std::map<int, json::Value> run_with_config(const stdfs::path& config, const std::vector<std::string>& calls) {
  std::string input;
  for (const auto& line : calls) input += line + "\n";
  const auto result = test::run_process(test::bin_dir() / "tarvex-headless", {"--config-dir", config.string()}, input);
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns a map.
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::map<int, json::Value> replies;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    auto reply = json::Value::parse(line);
    // Output lines that carry no id answer no call, so they are passed over.
    if (!reply.contains("id")) continue;
    // The id is taken out before the reply is moved into the map.
    const int id = reply["id"].get<int>();
    replies[id] = std::move(reply);
  }
  return replies;
}

TEST(ArchivesThroughTheHost, RecoveryAtStartThenCreateAndTest) {
  test::TempDir dir;
  const stdfs::path config = dir.path() / "config";
  const stdfs::path data = dir.path() / "data";
  // One id ties the two halves together: it ends the backup's name and names the JSON record that
  // points to the backup.
  const std::string id = "00112233445566778899aabbccddeeff";
  stdfs::create_directories(config / "archive-publications");
  stdfs::create_directories(data / "src");
  // Five bytes, which is the bytes_tested value the third run expects. The temporary stream closes
  // at the end of the statement, so the content is on disk before a host starts.
  std::ofstream(data / "src" / "a.txt") << "alpha";
  // A swap that died after the original became the backup.
  std::ofstream(data / (".tx-original-" + id)) << "old";
  // SHA-256 of "old".
  const std::string digest = "cba06b5736faf67e54b07b561eae94395e774c517a7d910a54369e1263ccfbd4";
  // Deliberately not created: the swap stopped with the original moved away and nothing in its
  // place.
  const stdfs::path dest = data / "out.zip";
  // Doubled braces are how a fmt format string writes a literal brace, so the file holds one plain
  // JSON object.
  std::ofstream(config / "archive-publications" / (id + ".json"))
      << fmt::format(R"({{"version":1,"destination":"{}","backup":"{}","original_sha256":"{}"}})", dest.string(),
                     (data / (".tx-original-" + id)).string(), digest);

  const auto call = [](int n, std::string_view command, const json::Value& args) {
    return test::host_call(n, command, args, "main");
  };
  // Asks for nothing but the list of issues; the repair itself has already happened when this call
  // is answered.
  auto first = run_with_config(config, {call(1, "archive_recovery_issues", json::Value::object())});
  ASSERT_TRUE(first.at(1).contains("ok")) << first.at(1).dump();
  const auto issues = first.at(1)["ok"];
  ASSERT_EQ(issues.size(), 1u) << issues.dump();
  EXPECT_EQ(issues[0]["id"], id);
  // The original was put back without asking, so the issue is a report and offers no restore to
  // choose.
  EXPECT_EQ(issues[0]["restored"], true);
  EXPECT_EQ(issues[0]["canRestore"], false);
  std::stringstream restored;
  restored << std::ifstream(dest).rdbuf();
  EXPECT_EQ(restored.str(), "old");
  // The record is gone after the repair, so a later start finds nothing to repeat.
  EXPECT_TRUE(stdfs::is_empty(config / "archive-publications"));

  // A new process no longer knows the issue, so resolving the same id fails. The create call needs
  // overwriteExisting because recovery has put a file back at the destination.
  auto second = run_with_config(
      config, {call(2, "resolve_archive_recovery", {{"id", id}, {"restore", false}}),
               call(3, "create_archive", {{"sources", {(data / "src").string()}},
                                          {"destination", dest.string()},
                                          {"overwriteExisting", true}})});
  EXPECT_EQ(second.at(2).value("err", std::string()), "Archive recovery no longer pending");
  EXPECT_TRUE(second.at(3).contains("ok")) << second.at(3).dump();

  // Tests the archive made by the second run, then tries to create it again without
  // overwriteExisting, which must be refused.
  auto third = run_with_config(
      config, {call(4, "test_archive", {{"archivePath", dest.string()}}),
               call(5, "create_archive", {{"sources", {(data / "src").string()}}, {"destination", dest.string()}}),
               call(6, "resolve_archive_recovery", {{"id", "nope"}, {"restore", true}})});
  EXPECT_EQ(third.at(4)["ok"], json::Value::parse(R"({"archive_type":"ZIP","entries_tested":1,"bytes_tested":5,"warnings":[]})"));
  EXPECT_EQ(third.at(5).value("err", std::string()), "Destination archive already exists: " + dest.string());
  // A malformed id gets its own message, unlike the well-formed but settled id in the second run.
  EXPECT_EQ(third.at(6).value("err", std::string()), "Invalid recovery id");
}

// A host started in the C locale still reads 7z names beyond ASCII.
TEST(ArchivesThroughTheHost, SevenZipNamesBeyondAsciiInTheCLocale) {
  // The shell's command -v exits with 0 when the tool is found; any other status skips the test.
  if (std::system("command -v 7zz >/dev/null 2>&1") != 0) GTEST_SKIP() << "7zz is not installed: it makes the 7z";
  test::TempDir dir;
  stdfs::create_directories(dir.path() / "src");
  std::ofstream(dir.path() / "src" / "é.txt") << "accent";
  const std::string archive = (dir.path() / "uni.7z").string();
  // Changing into src first stores the bare name é.txt with no folder in front, and the two -bs
  // switches silence the tool's output. It runs before the locale is overridden, so the archive is
  // made under the ordinary one.
  ASSERT_EQ(std::system(fmt::format("cd '{}' && 7zz a -bso0 -bsp0 '{}' é.txt", (dir.path() / "src").string(), archive)
                            .c_str()),
            0);
  // LC_ALL outranks LANG and the other locale variables; the host started below inherits both
  // settings.
  const test::EnvironmentOverride all("LC_ALL", "C");
  const test::EnvironmentOverride lang("LANG", "C");
  const stdfs::path out = dir.path() / "out";
  const auto call = [](int n, std::string_view command, const json::Value& args) {
    return test::host_call(n, command, args, "main");
  };
  auto replies = test::run_host_calls(
      {call(1, "read_archive", {{"archivePath", archive}, {"internalPath", ""}}),
       call(2, "read_archive_file", {{"archivePath", archive}, {"internalPath", "é.txt"}}),
       call(3, "test_archive", {{"archivePath", archive}}),
       call(4, "extract_archive", {{"archivePath", archive}, {"destination", out.string()}})});
  EXPECT_EQ(replies.at(1)["ok"], json::Value::parse(R"([{"name":"é.txt","is_dir":false,"size":6,"modified":""}])"))
      << replies.at(1).dump();
  // The data is the file's bytes as numbers: 97 is "a", 99 is "c", and so on through "accent".
  EXPECT_EQ(replies.at(2)["ok"], json::Value::parse(R"({"type":"Bytes","data":[97,99,99,101,110,116]})"))
      << replies.at(2).dump();
  EXPECT_EQ(replies.at(3)["ok"]["entries_tested"], 1) << replies.at(3).dump();
  EXPECT_TRUE(replies.at(4).contains("ok")) << replies.at(4).dump();
  std::stringstream extracted;
  extracted << std::ifstream(out / "é.txt").rdbuf();
  // Reading the extracted file by its accented name proves that the name as well as the content
  // survived.
  EXPECT_EQ(extracted.str(), "accent");
}

}  // namespace
}  // namespace tx
