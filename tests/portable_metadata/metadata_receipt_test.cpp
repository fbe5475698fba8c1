// The metadata receipt: journaled requests against the operation that ran,
// the outcome named in journaled source paths, and its single recording.
#include <gtest/gtest.h>

#include "journal_fixture.h"
#include "portable_metadata/journal_database.h"
#include "portable_metadata/metadata_receipt.h"

namespace tx::portable_metadata {
namespace metadata_receipt_test {

using test::journal_request;
using test::result_text;

// A row whose snapshot holds only the requests, as the receipt reads it.
void journal_requests(const test::JournalFolder& folder, std::string_view id, const std::vector<JournalRequest>& requests) {
  // Only the request of each snapshot is filled in, and the inserted row leaves file_outcome NULL,
  // which is the state in which an outcome can still be recorded.
  std::vector<Snapshot> snapshots;
  for (const auto& request : requests) snapshots.push_back({.request = request});
  auto journal = open_metadata_journal(folder.journal());
  // A fatal assertion in a helper leaves only the helper. The calling test goes on and then fails
  // on its own expectations.
  ASSERT_TRUE(journal) << result_text(journal);
  auto insert = journal->prepare("INSERT INTO operations(id,created_at,snapshot) VALUES(?1,'t',?2)");
  ASSERT_TRUE(insert);
  insert->bind(1, id).bind(2, serialize_snapshot_list(snapshots));
  ASSERT_TRUE(insert->run());
}

// No list of completed sources is given, so the receipt has to derive it from the journaled
// requests.
records::FileOperationOutcome succeeded() { return {.success = true}; }

TEST(MetadataReceipt, RequestsAreCheckedAgainstTheOperationThatRan) {
  // The expected target is the destination, then the source's last name or the new name, then what
  // remains below the source. Copying /src/A to /T puts /src/A/sub/file.txt at /T/A/sub/file.txt,
  // and with the new name B, /src/A/x goes to /T/B/x. Slashes at the end of a source or
  // destination do not count. The source "/" has no last name, so no target can be formed.
  const NativeFileOperation copy_a{.sources = {"/src/A"}, .destination = "/T", .keep_source = true};
  const NativeFileOperation nested{.sources = {"/src/A", "/src/A/B"}, .destination = "/T/", .keep_source = true};
  const NativeFileOperation renamed{.sources = {"/src/A/"}, .destination = "/T", .new_name = "B", .keep_source = true};
  const NativeFileOperation root_copy{.sources = {"/"}, .destination = "/T", .keep_source = true};
  // In the nested case both sources contain /src/A/B/c. Taking the first gives /T/A/B/c as
  // journaled; taking /src/A/B would give /T/B/c and a mismatch. The last argument of
  // journal_request must agree with keep_source, which is why false is refused for a copy even
  // though both paths fit.
  const struct {
    std::string name;
    NativeFileOperation operation;
    std::vector<JournalRequest> requests;
    std::string text;
  } cases[] = {
      {"a nested source keeps its remainder", copy_a,
       {journal_request("/src", "/src/A/sub/file.txt", "/T/A/sub/file.txt/", true)}, "ok"},
      {"the first containing native source is taken", nested,
       {journal_request("/src", "/src/A/B/c", "/T/A/B/c", true)}, "ok"},
      {"the new name replaces the source's", renamed,
       {journal_request("/src", "/src/A", "/T/B", true), journal_request("/src", "/src/A/x", "/T/B/x", true)}, "ok"},
      {"the new name is the whole target", renamed,
       {journal_request("/src", "/src/A", "/T/A", true)}, std::string(kReceiptDestinationMismatch)},
      {"keys keep case", copy_a, {journal_request("/src", "/src/a", "/T/a", true)}, std::string(kReceiptSourceMismatch)},
      {"a sibling with the same prefix is outside", copy_a,
       {journal_request("/src", "/src/AB", "/T/AB", true)}, std::string(kReceiptSourceMismatch)},
      {"a copy journaled for a move", copy_a, {journal_request("/src", "/src/A", "/T/A", false)}, std::string(kReceiptMismatch)},
      {"a source without a name", root_copy, {journal_request("/", "/x", "/T/x", true)}, std::string(kSourceNameUnavailable)},
      {"no request, nothing to check", copy_a, {}, "ok"},
  };
  for (const auto& c : cases) {
    test::JournalFolder folder;
    journal_requests(folder, "op", c.requests);
    EXPECT_EQ(result_text(check_metadata_receipt(folder.journal(), "op", c.operation, succeeded())), c.text) << c.name;
    // The check and the recording belong together: a passed check leaves an outcome in the row,
    // and a refused one leaves the column NULL.
    const auto recorded = folder.rows("SELECT file_outcome IS NOT NULL FROM operations");
    EXPECT_EQ(recorded, std::vector<std::string>{c.text == "ok" ? "1" : "0"}) << c.name;
  }
}

TEST(MetadataReceipt, TheOutcomeNamesJournaledSourcesOrCompletedItemsBelowThem) {
  // The second request lies below a native source and ends in a slash. The slash must come back
  // unchanged in the recorded list, because outcomes name sources exactly as they were journaled.
  const NativeFileOperation move{.sources = {"/src/A", "/src/C"}, .destination = "/T"};
  const auto requests = std::vector<JournalRequest>{journal_request("/src", "/src/A", "/T/A"),
                                                    journal_request("/src", "/src/C/d/", "/T/C/d")};
  // In the last case /src/A/x lies below the journaled /src/A and is recorded under its own path.
  // /src lies above both requests and so completes /src/A and /src/C/d/. /src/Cd merely shares
  // leading characters with /src/C and is dropped. An outcome that was cancelled and not
  // successful is still recorded.
  const struct {
    std::string name;
    records::FileOperationOutcome outcome;
    std::string recorded;
  } cases[] = {
      {"success without a list completes every source", succeeded(),
       R"({"completedSources":["/src/A","/src/C/d/"],"success":true,"partialSuccess":false,"userCancelled":false})"},
      {"partial success without a list completes none", {.success = true, .partial_success = true},
       R"({"completedSources":[],"success":true,"partialSuccess":true,"userCancelled":false})"},
      {"a completed item below a source is named itself, one above names the source",
       {.completed_sources = std::vector<std::string>{"/src/A/x", "/src", "/src/Cd"}, .user_cancelled = true},
       R"({"completedSources":["/src/A","/src/A/x","/src/C/d/"],"success":false,"partialSuccess":false,"userCancelled":true})"},
  };
  for (const auto& c : cases) {
    test::JournalFolder folder;
    journal_requests(folder, "op", requests);
    EXPECT_EQ(result_text(check_metadata_receipt(folder.journal(), "op", move, c.outcome)), "ok") << c.name;
    EXPECT_EQ(folder.rows("SELECT file_outcome FROM operations"), std::vector<std::string>{c.recorded}) << c.name;
  }
}

TEST(MetadataReceipt, AnOutcomeIsRecordedOnce) {
  test::JournalFolder folder;
  const FileOutcome outcome{.completed_sources = {"/src/A"}, .success = true};
  // No journal has been created at this point. Recording has to report that without creating one,
  // so the configuration folder must still be absent afterwards.
  EXPECT_EQ(result_text(record_native_file_outcome(folder.journal(), "op", outcome)), std::string(kReceiptUnavailable));
  EXPECT_FALSE(std::filesystem::exists(folder.config()));

  journal_requests(folder, "op", {journal_request("/src", "/src/A", "/T/A")});
  EXPECT_EQ(result_text(record_native_file_outcome(folder.journal(), "other", outcome)), std::string(kReceiptNotFound));
  // /src/B was never journaled. The refusal records nothing, which is why the valid outcome below
  // can still be the first.
  EXPECT_EQ(result_text(record_native_file_outcome(folder.journal(), "op", {.completed_sources = {"/src/B"}})),
            std::string(kCompletedOutsideSelection));
  EXPECT_EQ(result_text(record_native_file_outcome(folder.journal(), "op", outcome)), "ok");
  // Repeating the same outcome is accepted, so a caller may retry without knowing whether its
  // first attempt arrived.
  EXPECT_EQ(result_text(record_native_file_outcome(folder.journal(), "op", outcome)), "ok");
  // The sources are the same and only success differs, which is enough to make it another outcome.
  // The first one stays, as the row read below shows.
  EXPECT_EQ(result_text(record_native_file_outcome(folder.journal(), "op", {.completed_sources = {"/src/A"}})),
            std::string(kDifferentOutcomeRecorded));
  EXPECT_EQ(folder.rows("SELECT file_outcome FROM operations"), std::vector<std::string>{write_file_outcome(outcome)});
}

TEST(MetadataReceipt, TwoProcessesRecordingOneIdLeaveOneOutcome) {
  test::JournalFolder folder;
  journal_requests(folder, "op", {journal_request("/src", "/src/A", "/T/A")});
  // Six processes offer two outcomes: 0, 2 and 4 report success, 1, 3 and 5 do not. Whichever
  // writes first decides, the two that agree with it get "ok" as repeats, and the other three are
  // refused. The counts are therefore 3 and 3 whoever wins.
  const auto results = test::run_in_processes(6, [&](int index) {
    const FileOutcome outcome{.completed_sources = {"/src/A"}, .success = index % 2 == 0};
    return std::vector<std::string>{result_text(record_native_file_outcome(folder.journal(), "op", outcome))};
  });
  ASSERT_EQ(results.size(), 6u);
  const auto ok = std::count(results.begin(), results.end(), "ok");
  EXPECT_EQ(ok, 3) << testing::PrintToString(results);
  EXPECT_EQ(std::count(results.begin(), results.end(), std::string(kDifferentOutcomeRecorded)), 3);
  // This counts rows with an outcome. Which of the two was kept is left open, since it depends on
  // the timing.
  EXPECT_EQ(folder.rows("SELECT count(*) FROM operations WHERE file_outcome IS NOT NULL"), std::vector<std::string>{"1"});
}

}  // namespace metadata_receipt_test
}  // namespace tx::portable_metadata
