// The native search over small trees: which entries are hits, what a hit
// holds, the 200-hit cap, links, FIFOs, deep trees, and what a registered
// search streams (hits, throttled progress) and how it is cancelled.
#include "fs/native_search.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <filesystem>

#include "fs/search_walk.h"
#include "json/json.h"
#include "operations/operations_fixture.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "walk_fakes.h"

namespace tx::fs {
namespace {
namespace stdfs = std::filesystem;

void set_modified(const stdfs::path& path, std::int64_t unix_seconds) {
  const struct timeval times[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
  ASSERT_EQ(::lutimes(path.c_str(), times), 0);
}

class NativeSearch : public ::testing::Test {
 protected:
  // root/
  //   Annual_Report.PDF (5 bytes, 2024-03-31 12:00 UTC)   a.pdf.bak (0)
  //   sub/ (2024-04-01)   sub/notes.txt "alpha\nHello World\n" (2024-03-30 23:59:59 UTC)
  //   link -> sub
  void SetUp() override {
    test::write_file(at("Annual_Report.PDF"), "%PDF-");
    test::write_file(at("a.pdf.bak"), "");
    stdfs::create_directory(at("sub"));
    test::write_file(at("sub/notes.txt"), "alpha\nHello World\n");
    stdfs::create_directory_symlink(at("sub"), at("link"));
    set_modified(at("Annual_Report.PDF"), 1'711'886'400);
    set_modified(at("a.pdf.bak"), 1'700'000'000);
    set_modified(at("sub/notes.txt"), 1'711'843'199);
    set_modified(at("sub"), 1'711'929'600);
    set_modified(at("link"), 1'711'929'600);
  }
  stdfs::path at(std::string_view relative) const { return dir_.path() / relative; }
  std::string root() const { return dir_.path().string(); }

  // The hits' paths relative to the root, sorted (listing order is the
  // file system's), or the error text.
  std::vector<std::string> found(SearchRequest request) {
    request.path = root();
    const auto hits = run_native_search(request);
    if (!hits) return {"error: " + hits.error().text()};
    std::vector<std::string> names;
    for (const SearchHit& hit : *hits) names.push_back(hit.path.substr(root().size() + 1));
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir dir_;
};

using Names = std::vector<std::string>;

TEST_F(NativeSearch, KeepsTheEntriesThatPassEveryTest) {
  struct Case {
    std::string name;
    SearchRequest request;
    Names hits;
  };
  const Case cases[] = {
      {"an empty query lists everything", {}, {"Annual_Report.PDF", "a.pdf.bak", "link", "sub", "sub/notes.txt"}},
      {"substring, case folded", {.query = "report"}, {"Annual_Report.PDF"}},
      {"wildcards cover the whole name", {.query = "*.pdf"}, {"Annual_Report.PDF"}},
      {"a regex respects case", {.query = "^a", .is_regex = true}, {"a.pdf.bak"}},
      {"sizes apply to files, not folders", {.size_min = 1},
       {"Annual_Report.PDF", "link", "sub", "sub/notes.txt"}},
      {"both size bounds inclusive", {.size_min = 5, .size_max = 5}, {"Annual_Report.PDF", "sub"}},
      {"min above max leaves folders", {.size_min = 10, .size_max = 1}, {"sub"}},
      {"one UTC day, both ends inclusive", {.date_from = "2024-03-31", .date_to = "2024-03-31"},
       {"Annual_Report.PDF"}},
      {"an unreadable date is no bound", {.date_from = "2024-03-31", .date_to = "31.03.2024"},
       {"Annual_Report.PDF", "link", "sub"}},
      {"an instant with its offset", {.date_to = "2024-03-31T01:59:59+02:00"}, {"a.pdf.bak", "sub/notes.txt"}},
      {"content: files only", {.content_query = "world"}, {"sub/notes.txt"}},
      {"not-contains: readable files without it", {.content_query = "world", .content_not_contains = true},
       {"Annual_Report.PDF", "a.pdf.bak"}},
      {"blank content is no criterion", {.query = "s", .content_query = "  "}, {"sub", "sub/notes.txt"}},
  };
  for (const Case& c : cases) EXPECT_EQ(found(c.request), c.hits) << c.name;
}

TEST_F(NativeSearch, AnswersHitsAsTheInterfaceShowsThem) {
  const auto hits = run_native_search({.path = root(), .query = "notes", .content_query = "WORLD"});
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  const SearchHit& hit = hits->front();
  EXPECT_EQ(hit.path, root() + "/sub/notes.txt");
  EXPECT_EQ(hit.name, "notes.txt");
  EXPECT_FALSE(hit.is_dir);
  EXPECT_EQ(hit.size, 18u);
  EXPECT_EQ(hit.modified, format_modified_local(1'711'843'199));
  EXPECT_EQ(hit.match_line, "Hello World");
  EXPECT_EQ(hit.line_number, 2u);
  EXPECT_EQ(hit.provider, "native");
  EXPECT_EQ(json::to_text(hit),
            R"({"path":")" + hit.path + R"(","name":"notes.txt","is_dir":false,"size":18,"modified":")" +
                hit.modified + R"(","attributes":"","cloud_status":null,"match_line":"Hello World",)"
                               R"("line_number":2,"provider":"native"})");

  const auto link = run_native_search({.path = root(), .query = "link"});
  ASSERT_EQ(link->size(), 1u);
  EXPECT_FALSE(link->front().is_dir);  // a link to a folder is no folder, and is not entered
  EXPECT_EQ(link->front().attributes, "L");
  const auto folder = run_native_search({.path = root() + "/", .query = "sub"});
  ASSERT_EQ(folder->size(), 1u);
  EXPECT_EQ(folder->front().path, root() + "/sub");
  EXPECT_TRUE(folder->front().is_dir);
  EXPECT_EQ(folder->front().size, 0u);
}

TEST_F(NativeSearch, ChecksTheRootThenThePatterns) {
  const std::string missing = root() + "/missing";
  EXPECT_EQ(found({.query = "[", .is_regex = true}), Names{"error: Invalid Regex: missing ]: ["});
  EXPECT_EQ(run_native_search({.path = missing, .query = "[", .is_regex = true}).error().text(),
            "Path does not exist: " + missing);
  EXPECT_EQ(run_native_search({.path = std::string("/tmp\0x", 6)}).error().text(),
            std::string("Path does not exist: /tmp\0x", 27));
  // A root that is a file, or a folder that cannot be listed, has no hits.
  EXPECT_EQ(run_native_search({.path = at("a.pdf.bak").string()})->size(), 0u);
  test::FaultyWalkFileSystem refusing;
  refusing.refused_folders.insert(root());
  EXPECT_EQ(run_native_search({.path = root()}, nullptr, std::nullopt, refusing)->size(), 0u);
}

TEST_F(NativeSearch, LeavesTheAccessTimesOfTheFilesItReads) {
  // An access time before the last change is one a plain read would move.
  const struct timespec times[2] = {{1'600'000'000, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("sub/notes.txt").c_str(), times, 0), 0);
  const auto hits = run_native_search({.path = root(), .content_query = "world"});
  ASSERT_TRUE(hits && hits->size() == 1u);
  struct stat after {};
  ASSERT_EQ(::stat(at("sub/notes.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_atim.tv_sec, 1'600'000'000);
}

TEST_F(NativeSearch, PassesOverFifosAndTheFoldersItCannotList) {
  ASSERT_EQ(::mkfifo(at("sub/pipe").c_str(), 0600), 0);
  // A link is tested where it leads: never a FIFO.
  stdfs::create_symlink("pipe", at("sub/pipe-link"));
  test::FaultyWalkFileSystem refusing;
  refusing.refused_folders.insert("sub");
  const auto hits = run_native_search({.path = root(), .content_query = "x", .content_not_contains = true},
                                      nullptr, std::nullopt, refusing);
  ASSERT_TRUE(hits);
  Names names;
  for (const SearchHit& hit : *hits) names.push_back(hit.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Names{"Annual_Report.PDF", "a.pdf.bak"}));
  EXPECT_EQ(found({.query = "pipe", .content_query = "x", .content_not_contains = true}), Names{});
  EXPECT_EQ(found({.query = "pipe"}), (Names{"sub/pipe", "sub/pipe-link"}));
}

TEST(NativeSearchLimits, StopAtTheTwoHundredthHit) {
  test::TempDir dir(test::scratch_parent());
  for (int i = 0; i < 150; ++i) test::write_file(dir.path() / fmt::format("f{}", i), "");
  stdfs::create_directory(dir.path() / "deeper");
  for (int i = 0; i < 150; ++i) test::write_file(dir.path() / "deeper" / fmt::format("g{}", i), "");
  auto criteria = prepare_search_criteria({});
  std::vector<SearchHit> hits;
  std::uint64_t examined = 0;
  ASSERT_TRUE(search_directory(dir.path().string(), *criteria, hits, examined));
  EXPECT_EQ(hits.size(), 200u);
  EXPECT_EQ(examined, 200u);  // nothing after the 200th hit is looked at
  // A folder's own hit comes before the hits inside it.
  const auto folder = std::find_if(hits.begin(), hits.end(), [](const SearchHit& h) { return h.name == "deeper"; });
  if (folder != hits.end()) {
    for (auto it = hits.begin(); it != folder; ++it) EXPECT_NE(it->name[0], 'g');
  }
}

// The names in a flat folder in walk order, which is its listing order.
std::vector<std::string> walk_order(const stdfs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(folder)) names.push_back(entry.path().filename());
  return names;
}

TEST(NativeSearchLimits, ContentHitsKeepWalkOrderWhenEarlierFilesTakeLonger) {
  // Large files whose only match is their last line, among small files that
  // match at once: the small ones are answered first, and must wait.
  test::TempDir dir(test::scratch_parent());
  std::string large;
  for (int line = 0; large.size() < (std::size_t{1} << 20); ++line) large += fmt::format("line {}\n", line);
  const auto large_lines = static_cast<std::uint64_t>(std::count(large.begin(), large.end(), '\n')) + 1;
  large += "the needle";
  for (int i = 0; i < 6; ++i) {
    test::write_file(dir.path() / fmt::format("large{}", i), large);
    test::write_file(dir.path() / fmt::format("small{}", i), "needle\n");
  }
  const auto hits = run_native_search({.path = dir.path().string(), .content_query = "ne+dle", .content_regex = true});
  ASSERT_TRUE(hits);
  std::vector<std::string> names;
  for (const SearchHit& hit : *hits) {
    names.push_back(hit.name);
    EXPECT_EQ(hit.line_number, hit.name.starts_with("large") ? large_lines : 1u) << hit.name;
  }
  EXPECT_EQ(names, walk_order(dir.path()));
}

TEST(NativeSearchLimits, ContentHitsStopAtTheTwoHundredthInWalkOrder) {
  test::TempDir dir(test::scratch_parent());
  for (int i = 0; i < 300; ++i) test::write_file(dir.path() / fmt::format("f{}", i), i % 7 == 0 ? "" : "needle");
  const std::vector<std::string> order = walk_order(dir.path());
  std::vector<std::string> expected;
  for (const std::string& name : order) {
    if (expected.size() < 200 && std::stoi(name.substr(1)) % 7 != 0) expected.push_back(name);
  }
  auto criteria = prepare_search_criteria({.content_query = "needle"});
  std::vector<SearchHit> hits;
  std::uint64_t examined = 0;
  ASSERT_TRUE(search_directory(dir.path().string(), *criteria, hits, examined));
  std::vector<std::string> names;
  for (const SearchHit& hit : hits) names.push_back(hit.name);
  EXPECT_EQ(names, expected);
  // Files read ahead of the cap are not counted: the entry that brought the
  // 200th hit is the last one examined.
  EXPECT_EQ(examined, static_cast<std::uint64_t>(std::find(order.begin(), order.end(), expected.back()) -
                                                 order.begin() + 1));
}

TEST(NativeSearchLimits, ReachTheBottomOfAVeryDeepTree) {
  test::TempDir dir(test::scratch_parent());
  const test::FolderChain chain(dir.path(), 20'000);
  const auto hits = run_native_search({.path = dir.path().string(), .query = "bottom", .content_query = "xy"});
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().match_line, "wxyz");
  EXPECT_GT(hits->front().path.size(), 40'000u);
}

// A registered search on an application whose clock only moves when told.
class StreamingSearch : public ::testing::Test, public operations::test::OperationsWorld {
 protected:
  void SetUp() override {
    for (int i = 0; i < 130; ++i) test::write_file(dir_.path() / fmt::format("file{:03}", i), "plain\n");
    test::write_file(dir_.path() / "hit-a", "needle\n");
    test::write_file(dir_.path() / "hit-b", "needle\n");
  }
  Result<std::vector<SearchHit>> search(std::string query, std::optional<std::string> content = std::nullopt) {
    return run_native_search({.path = dir_.path().string(), .query = std::move(query), .content_query = content},
                             &control_.cancelled(), SearchProgressTarget{&app(), "op-9"});
  }
  // The reports sent after the first `skipped`.
  std::vector<json::Value> progress(std::size_t skipped = 0) {
    std::vector<json::Value> reports;
    const auto texts = payloads("op-progress");
    for (std::size_t i = skipped; i < texts.size(); ++i) reports.push_back(json::Value::parse(texts[i]));
    return reports;
  }

  test::TempDir dir_;
  operations::OperationControl control_;
};

TEST_F(StreamingSearch, SendsEachHitBeforeAnsweringAndThrottlesProgress) {
  const auto hits = search("hit-");
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 2u);
  const auto streamed = payloads("search-result-found");
  ASSERT_EQ(streamed.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(streamed[i], json::to_text(SearchResultFound{"op-9", (*hits)[i]}));
  }
  // Time stood still: only the first of the five reports offered went out.
  const auto reports = progress();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["operation"], "search");
  EXPECT_EQ(reports[0]["phase"], "executing");
  EXPECT_EQ(reports[0]["files_total"], 0);
}

TEST_F(StreamingSearch, OffersProgressEverySixtyFourEntriesAfterEachHitAndAtTheEnd) {
  on_event_ = [this](const shell::EmittedEvent& event) {
    if (event.event == "op-progress") clock_->advance(std::chrono::milliseconds(100));
  };
  const auto hits = search("hit-");
  ASSERT_TRUE(hits);
  const auto reports = progress();
  // Entries 64 and 128, the two hits, the end.
  ASSERT_EQ(reports.size(), 5u);
  // Testing every file's content, several at once, finds the same two files
  // and reports exactly the same progress in the same order.
  ASSERT_TRUE(search("", "needle"));
  EXPECT_EQ(progress(reports.size()), reports);
  const json::Value& last = reports.back();
  EXPECT_EQ(last["current_file"], dir_.path().string());
  EXPECT_EQ(last["files_completed"], 132);
  EXPECT_EQ(last["items_found"], 2);
  int entry_reports = 0;
  for (const auto& report : reports) {
    if (report["files_completed"] == 64 || report["files_completed"] == 128) ++entry_reports;
  }
  EXPECT_EQ(entry_reports, 2);
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(stdfs::directory_iterator("/proc/self/fd"), {}));
}

TEST_F(StreamingSearch, KeepsFewFoldersOpenWhileFilesDeepDownAreRead) {
  // Every folder of the chain holds a file to read, and each file in flight
  // keeps its folder open after the walk went deeper: the window bounds
  // them, not the depth.
  const test::FolderChain chain(dir_.path(), 400, /*file_every=*/1);
  const std::size_t before = open_descriptors();
  std::size_t most = 0;
  on_event_ = [&](const shell::EmittedEvent& event) {
    if (event.event != "op-progress") return;
    clock_->advance(std::chrono::milliseconds(100));
    most = std::max(most, open_descriptors());
  };
  const auto hits = search("", "wxyz");
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().name, "bottom.txt");
  EXPECT_GT(most, 0u);
  EXPECT_LT(most, before + 64);
}

TEST_F(StreamingSearch, EndsWithSearchCancelledWhenTheFlagIsSet) {
  on_event_ = [this](const shell::EmittedEvent& event) {
    if (event.event == "search-result-found") control_.cancel();
  };
  // Every file holds an "e": with a content criterion, later files are being
  // read when the first hit cancels.
  for (const char* content : {"", "e"}) {
    const std::size_t streamed = payloads("search-result-found").size();
    const std::size_t reported = payloads("op-progress").size();
    control_.cancelled().store(false);
    const auto hits = search("", *content == '\0' ? std::nullopt : std::optional<std::string>(content));
    ASSERT_FALSE(hits) << content;
    EXPECT_EQ(hits.error().text(), "Search cancelled");
    EXPECT_EQ(payloads("search-result-found").size(), streamed + 1) << content;
    // No last report after a failed walk.
    for (const auto& report : progress(reported)) EXPECT_NE(report["current_file"], dir_.path().string());
  }
}

}  // namespace
}  // namespace tx::fs
