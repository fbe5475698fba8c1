// The desktop-search tool's command-line program, played by a stand-in
// script: finding it, its versions, the arguments of a search, its CSV, and
// every way a run can fail. Also the query texts both routes send.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "fs/everything_cli.h"
#include "fs/everything_query.h"
#include "test_support/environment_override.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx::fs {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Sets just the folder, the search text and the provider; the tests add filters to the result
// where they need them.
SearchRequest cli_request(std::string path, std::string query) {
  SearchRequest request;
  request.path = std::move(path);
  request.query = std::move(query);
  request.provider = SearchProvider::EverythingCli;
  return request;
}

class EverythingCli : public ::testing::Test {
 protected:
  // The members further down are already initialised when this body runs, so bin_ can be used
  // here.
  EverythingCli() {
    stdfs::create_directories(bin_);
    install_standin("es.exe");
  }
  // The name can differ from the original, which the PATH test uses to install the script in
  // capitals as well.
  void install_standin(const std::string& name) {
    stdfs::copy_file(stdfs::path(TX_EVERYTHING_FIXTURE_DIR) / "es.exe", bin_ / name,
                     stdfs::copy_options::overwrite_existing);
    // The script is started as a program, so the copy needs the right to execute.
    stdfs::permissions(bin_ / name, stdfs::perms::owner_all);
  }
  // Shapes the stand-in: one of the files its header comment lists.
  void standin(const std::string& file, const std::string& content = {}) {
    // With no content this makes an empty file, which is enough for switches such as "hang" whose
    // mere presence counts.
    test::write_file(bin_ / file, content);
  }
  std::string executable() const { return (bin_ / "es.exe").string(); }
  // Built by hand, so that search tests need no version query first and calls() holds searches
  // alone.
  SearchProviderStatus status() const {
    SearchProviderStatus status;
    status.provider = SearchProvider::EverythingCli;
    status.available = true;
    status.executable = executable();
    return status;
  }
  // The argument lists of every run so far.
  std::vector<std::vector<std::string>> calls() const {
    // Starts with one open list; each end mark opens the next. A complete record therefore leaves
    // one empty list at the end, which is removed below: "a", "--end--" gives {{a}, {}} and then
    // {{a}}.
    std::vector<std::vector<std::string>> runs(1);
    std::istringstream lines(test::read_file(bin_ / "calls"));
    for (std::string line; std::getline(lines, line);) {
      if (line == "--end--") {
        runs.emplace_back();
      } else {
        runs.back().push_back(line);
      }
    }
    runs.pop_back();
    return runs;
  }
  std::string search_error(const SearchRequest& request, std::chrono::milliseconds limit = 30s) {
    const auto hits = search_with_everything_cli(request, status(), limit);
    // A search that succeeds by mistake gives "no error", so the comparison in the test fails with
    // a readable text.
    return hits ? "no error" : hits.error().text();
  }

  test::TempDir dir_;
  stdfs::path bin_ = dir_.path() / "bin";
};

TEST(EverythingQuery, QuotesTermsThatHoldWhiteSpace) {
  // Quotes are added only around text with white space, and only then are inner quotes escaped
  // with a backslash.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ""},
      {"hello", "hello"},
      {"say\"hi\"", "say\"hi\""},  // no white space: inner quotes stay as they are
      {"hello world", "\"hello world\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\u00A0b", "\"a\u00A0b\""},  // no-break space is white space too
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(quote_everything_term(text), quoted) << text;
}

TEST(EverythingQuery, JoinsResultFoldersAndNames) {
  // A slash goes between folder and name only if the folder does not end in one. An empty folder
  // adds none, since that would turn a relative name into an absolute path.
  EXPECT_EQ(join_everything_result_path("/", "x.txt"), "/x.txt");
  EXPECT_EQ(join_everything_result_path("/data", "x.txt"), "/data/x.txt");
  EXPECT_EQ(join_everything_result_path("/data/", "x.txt"), "/data/x.txt");
  EXPECT_EQ(join_everything_result_path("", "x.txt"), "x.txt");
}

// The pipe's query text and the command line's arguments for the same requests.
TEST(EverythingQuery, BuildsThePipeQueryAndTheCommandLine) {
  // Each case holds one request and both of its translations, which keeps the two routes in step.
  struct Case {
    std::string name;
    SearchRequest request;
    std::string pipe_query;
    std::vector<std::string> cli_tail;  // after the 17 fixed arguments; empty: not run at all
  };
  std::vector<Case> cases;
  // The pipe can be asked for the folder itself. The command line has no search text to send, so
  // no arguments are formed.
  cases.push_back({"folder alone", cli_request("/data", ""), "/data", {}});
  // "DRIVES" does not act as a folder here: neither translation contains it, and just the search
  // text remains.
  cases.push_back({"drive list", cli_request("DRIVES", "a"), "a", {"a"}});
  cases.push_back({"blank folder", cli_request("  ", " a "), "a", {"a"}});
  // In the single pipe text the folder needs quotes to stay one term. On the command line it is an
  // argument of its own and goes without them.
  cases.push_back({"folder with a space", cli_request("/my data", "a"), "\"/my data\" a",
                   {"-path", "/my data", "a"}});
  {
    SearchRequest request = cli_request("/d", "^a.*\\.txt$");
    // The pipe marks the pattern with a prefix, the command line with a switch ahead of the
    // folder.
    request.is_regex = true;
    cases.push_back({"regex", request, "/d regex:^a.*\\.txt$", {"-regex", "-path", "/d", "^a.*\\.txt$"}});
  }
  {
    SearchRequest request = cli_request("", "");
    // Trimmed at the ends first, then quoted because of the space inside.
    request.content_query = " hello world ";
    cases.push_back({"content with a space", request, "content:\"hello world\"",
                     {"content:\"hello world\""}});
  }
  {
    SearchRequest request = cli_request("", "");
    request.content_query = "hello";
    request.content_case_sensitive = true;  // content switches are not passed on
    request.content_hex = true;
    cases.push_back({"one-word content", request, "content:hello", {"content:hello"}});
  }
  {
    SearchRequest request = cli_request("", "*.txt");
    // The date is trimmed like the other texts. The filters follow the search text in a fixed
    // order, and on the command line they all share its one argument.
    request.date_from = " 2024-01-01 ";
    request.date_to = "2024-12-31";
    request.size_min = 1024;
    request.size_max = 4096;
    const std::string text = "*.txt dm:>=2024-01-01 dm:<=2024-12-31 size:>=1024 size:<=4096";
    cases.push_back({"dates and sizes", request, text, {text}});
  }
  {
    // Fields that are blank after trimming count as not set, so nothing is left to ask on either
    // route.
    SearchRequest request = cli_request("", "  ");
    request.content_query = " ";
    request.date_from = "";
    cases.push_back({"only blanks", request, "", {}});
  }
  for (const Case& item : cases) {
    EXPECT_EQ(build_everything_query(item.request), item.pipe_query) << item.name;
    const auto args = everything_cli_arguments(item.request);
    if (item.cli_tail.empty()) {
      EXPECT_FALSE(args) << item.name;
      continue;
    }
    ASSERT_TRUE(args) << item.name;
    // Checked with ASSERT before the next line, which steps 17 places into the list and needs them
    // to be there.
    ASSERT_EQ(args->size(), 17 + item.cli_tail.size()) << item.name;
    EXPECT_EQ(std::vector<std::string>(args->begin() + 17, args->end()), item.cli_tail) << item.name;
  }
}

TEST(EverythingCsv, ReadsFieldsAsTheProgramWritesThem) {
  using Records = std::vector<std::vector<std::string>>;
  // Covers quoted commas and line breaks, doubled quotes, both kinds of line end, and input that
  // stops inside a quoted stretch. A record of empty fields only, such as ",,", counts as blank
  // and is dropped.
  const std::vector<std::pair<std::string, Records>> cases{
      {"a,b\n", {{"a", "b"}}},
      {"\"x, y.txt\",/data\r\n", {{"x, y.txt", "/data"}}},
      {"\"say \"\"hi\"\"\",/d\n", {{"say \"hi\"", "/d"}}},
      {"ab\"c,d\"e,f\n", {{"abc,de", "f"}}},  // a quote opens a stretch anywhere in a field
      {"\"two\nlines\",/d\n", {{"two\nlines", "/d"}}},
      {"\n\r\n,,\nonly\na,b", {{"only"}, {"a", "b"}}},  // blank records dropped, last one finished
      {"", {}},
      {"\"open,to the end", {{"open,to the end"}}},
  };
  for (const auto& [text, records] : cases) EXPECT_EQ(parse_everything_csv(text), records) << text;
}

TEST_F(EverythingCli, FormsTheVersionFromBothQueries) {
  struct Case {
    std::optional<std::string> cli, tool, version;
  };
  const std::vector<Case> cases{
      {"1.1.0.27\n", "1.5.0.1371a", "ES 1.1.0.27 / Everything 1.5.0.1371a"},
      {"1.1.0.27", std::nullopt, "ES 1.1.0.27"},
      {"1.1.0.27", " \n\t", "ES 1.1.0.27"},  // white space alone is no answer
  };
  const std::vector<std::string> candidates{executable()};
  for (const Case& item : cases) {
    // Cases share the folder: without this, the second would still find the first one's answer and
    // show "/ Everything 1.5.0.1371a". Removing a file that is not there is no error.
    stdfs::remove(bin_ / "tool-version");
    standin("version", *item.cli);
    if (item.tool) standin("tool-version", *item.tool);
    // The version is "ES" and the program's own answer; the second part is added only when the
    // other query gives more than white space.
    const auto status = locate_everything_cli(candidates, EverythingLimits{});
    EXPECT_TRUE(status.available);
    EXPECT_EQ(status.provider, SearchProvider::EverythingCli);
    EXPECT_EQ(status.version, item.version);
    EXPECT_EQ(status.executable, executable());
    EXPECT_EQ(status.message, std::nullopt);
  }
}

// Without a "-version" answer a candidate is passed over, whatever else it says.
TEST_F(EverythingCli, ReportsNotFoundWhenNoCandidateAnswers) {
  standin("tool-version", "1.5");
  const std::vector<std::string> candidates{executable(), (dir_.path() / "missing/es.exe").string()};
  const auto status = locate_everything_cli(candidates, EverythingLimits{});
  EXPECT_FALSE(status.available);
  EXPECT_EQ(status.version, std::nullopt);
  EXPECT_EQ(status.executable, std::nullopt);
  EXPECT_EQ(status.message, "es.exe was not found in PATH or common Everything install folders.");
}

TEST_F(EverythingCli, RunsTheBareNameThroughPathAndSkipsMissingPaths) {
  standin("version", "1.1");
  install_standin("ES.EXE");
  const test::EnvironmentOverride path("PATH", bin_.string() + ":/usr/bin:/bin");
  const std::string missing = (dir_.path() / "nowhere/es.exe").string();
  // Capitals still mean the bare name: no such file in the working folder is needed.
  const std::vector<std::string> candidates{missing, "ES.EXE", "es.exe"};
  // The name comes back as the candidate wrote it, not in small letters.
  EXPECT_EQ(probe_everything_cli(candidates, 5s), "ES.EXE");
  // One call also means that the probe stopped at the first answer and did not go on to "es.exe".
  EXPECT_EQ(calls().size(), 1u);  // the missing path was never run

  // The standard candidates are used this time. The bare name is found through PATH and reported
  // as that name, not as a full path.
  const auto status = locate_everything_cli(everything_cli_candidates(), EverythingLimits{});
  EXPECT_EQ(status.executable, "es.exe");
  EXPECT_EQ(status.version, "ES 1.1");
}

TEST_F(EverythingCli, APathCandidateMustExistAndAnswer) {
  standin("version", "1.1");
  // Relative to the working folder and with separators in it, so it is looked up as a path and not
  // through PATH. It is returned unchanged.
  const std::string relative = stdfs::relative(bin_ / "es.exe").string();
  const std::vector<std::string> candidates{relative};
  EXPECT_EQ(probe_everything_cli(candidates, 5s), relative);
}

TEST_F(EverythingCli, AHungVersionQueryIsNoAnswer) {
  standin("version", "1.1");
  // The version text is available too, so it is the hanging that makes the candidate fail.
  standin("hang-version");
  const std::vector<std::string> candidates{executable()};
  // A short limit of its own keeps the test quick; locate_everything_cli below gets the same limit
  // through its version_probe field.
  EXPECT_EQ(probe_everything_cli(candidates, 200ms), std::nullopt);
  const auto status = locate_everything_cli(candidates, {.version_probe = 200ms});
  EXPECT_FALSE(status.available);
}

TEST_F(EverythingCli, SendsTheFixedArgumentsThenTheRequestsOwn) {
  SearchRequest request = cli_request("/my data", "report");
  request.is_regex = true;
  request.size_min = 10;
  ASSERT_TRUE(search_with_everything_cli(request, status(), 30s));
  // The first 17 entries are the same for any request. The regex switch and the folder follow, and
  // the size bound is joined to the search text in the last argument, even with a regex.
  const std::vector<std::string> expected{
      "-csv", "-no-header", "-n", "500", "-timeout", "1500", "-name", "-path-column", "-size", "-dm",
      "-size-format", "1", "-date-format", "1", "-no-digit-grouping", "-sort", "path", "-regex",
      "-path", "/my data", "report size:>=10"};
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0], expected);
}

TEST_F(EverythingCli, AFolderAloneRunsNothing) {
  // The search text is a single space, which counts as empty. The result is a success with no
  // hits, and the absent "calls" file shows that the program was never started.
  const auto hits = search_with_everything_cli(cli_request("/data", " "), status(), 30s);
  ASSERT_TRUE(hits);
  EXPECT_TRUE(hits->empty());
  EXPECT_FALSE(stdfs::exists(bin_ / "calls"));
}

// Each listed item is examined again here: kind, size, time and letters
// come from its own metadata; the size bounds drop files, never folders.
TEST_F(EverythingCli, CompletesHitsFromTheItemsOwnMetadata) {
  const stdfs::path data = dir_.path() / "data";
  stdfs::create_directories(data / "sub, folder");
  test::write_file(data / "small.txt", "12345");
  // At 10000 bytes it exceeds the bound of 4096 set below and must be missing from the hits.
  test::write_file(data / "big.txt", std::string(10000, 'x'));
  test::write_file(data / ".hidden", "123456");
  stdfs::create_directory_symlink(data / "sub, folder", data / "link");
  const std::string folder = data.string();
  // The rows vary on purpose: extra columns, a quoted comma, no size at all, a blank line, a row
  // without a folder, a folder ending in a slash, and an item that does not exist. The blank line
  // and the row with one field give no hit.
  standin("stdout", fmt::format("small.txt,{0},5,2024-01-01\r\n"
                                "\"sub, folder\",\"{0}\"\r\n"
                                "big.txt,{0}\r\n"
                                "\r\n"
                                "one-field-only\r\n"
                                ".hidden,{0}\r\n"
                                "link,{0}/\r\n"
                                "gone.txt,{0}\r\n",
                                folder));
  SearchRequest request = cli_request(folder, "x");
  request.size_max = 4096;
  const auto hits = search_with_everything_cli(request, status(), 30s);
  ASSERT_TRUE(hits) << hits.error().text();

  std::vector<std::string> rows;
  for (const SearchHit& hit : *hits) {
    EXPECT_EQ(hit.provider, "everything-cli");
    EXPECT_EQ(hit.match_line, std::nullopt);
    EXPECT_EQ(hit.line_number, std::nullopt);
    EXPECT_EQ(hit.cloud_status, std::nullopt);
    // An item that cannot be examined is still a hit, but without a time and with size 0. It is
    // the only one allowed to lack the time.
    EXPECT_EQ(hit.modified.empty(), hit.name == "gone.txt") << hit.name;
    rows.push_back(fmt::format("{}|{}|{}|{}|{}", hit.name, hit.path, hit.is_dir, hit.size, hit.attributes));
  }
  // Name, path, folder flag, size and letters, in the order the program printed them. The file
  // with a leading dot gets H and the link gets L.
  const std::vector<std::string> expected{
      fmt::format("small.txt|{}/small.txt|false|5|", folder),
      fmt::format("sub, folder|{}/sub, folder|true|0|", folder),
      fmt::format(".hidden|{}/.hidden|false|6|H", folder),
      // A link to a folder is no folder: never a folder hit, and its own size counts.
      fmt::format("link|{}/link|false|{}|L", folder, stdfs::read_symlink(data / "link").string().size()),
      fmt::format("gone.txt|{}/gone.txt|false|0|", folder),
  };
  EXPECT_EQ(rows, expected);
}

TEST_F(EverythingCli, FailsWithTheProgramsOwnTexts) {
  const SearchRequest request = cli_request("", "a");
  // This file stays for the runs that follow, so they fail with code 2 as well; the text changes
  // because error output, once there is some, takes the place of the code.
  standin("exit", "2");
  EXPECT_EQ(search_error(request), "es.exe returned exit code: 2");
  standin("stderr", "  Error 7: no index\n");
  EXPECT_EQ(search_error(request), "Error 7: no index");
  // A byte that is not valid UTF-8 becomes the replacement character, so the message stays valid
  // text.
  standin("stderr", "\xff bad\n");
  EXPECT_EQ(search_error(request), "\uFFFD bad");

  // Has no executable, so the search ends with its own message. The next status names a file that
  // is missing, and there the system's error is passed on.
  SearchProviderStatus none;
  none.provider = SearchProvider::EverythingCli;
  EXPECT_EQ(search_with_everything_cli(request, none, 30s).error().text(),
            "Everything CLI executable is unavailable.");
  SearchProviderStatus missing = none;
  missing.executable = (dir_.path() / "nowhere/es.exe").string();
  EXPECT_EQ(search_with_everything_cli(request, missing, 30s).error().text(),
            "Failed to run es.exe: No such file or directory (os error 2)");
}

TEST_F(EverythingCli, StopsAHungSearchAtTheTimeLimit) {
  standin("hang");
  // The message carries the limit that was given, here 300 ms, and says that the program was
  // stopped and not left running.
  EXPECT_EQ(search_error(cli_request("", "a"), 300ms),
            "Failed to run es.exe: timed out after 300 ms; es.exe was stopped");
}

}  // namespace
}  // namespace tx::fs
