// Building the execution plan and running it through scripted engines:
// copies in batches before any delete, deletes only after every copy
// completed, a status and reason per planned action, cancels, the
// free-space refusal, retries, a database failure, and the operation's
// events.
#include <algorithm>

#include "sync/sync_plan.h"
#include "sync_run_fixture.h"

namespace tx::sync_run_test {
namespace {

// The same sync world, with execute() running against engines_, whose results each test scripts
// and whose calls it reads back. No file is really copied or deleted, so the plan, the statuses
// and the events are what is tested.
class SyncExecution : public ::testing::Test, public SyncRunWorld {};

// The five words that lead to work. The sixth accepted word, "none", is left out because it plans
// nothing.
const std::vector<std::string> kAll = {"copy-left-to-right", "copy-right-to-left", "delete-left", "delete-right",
                                       "delete-both"};

// Makes rows f00000, f00001 and so on. The zero padding makes text order equal to number order,
// which the tests on plan order and batch borders rely on. The size is left at its default, which
// the totals below show to be 10 bytes.
std::vector<RowSpec> copies(int count, std::string_view action = "copy-left-to-right") {
  std::vector<RowSpec> rows;
  for (int i = 0; i < count; ++i) rows.push_back({fmt::format("f{:05}", i), std::string(action)});
  return rows;
}

TEST(SyncPlan, IncludedActionsAreTheSixWords) {
  // An empty list, a list with one unknown word beside a valid one, and a word in the wrong case.
  // One bad word refuses the whole list; it is not dropped quietly.
  const std::vector<std::vector<std::string>> refused = {{}, {"copy-left-to-right", "copy"}, {"Delete-left"}};
  for (const auto& actions : refused) {
    const auto parsed = parse_include_actions(actions);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().text(), "Select at least one valid Sync action");
  }
  // Repeated words collapse to one, and "none" is accepted although it selects no work.
  const std::vector<std::string> repeated = {"none", "delete-left", "delete-left"};
  EXPECT_EQ(parse_include_actions(repeated).value(), (IncludedActions{"delete-left", "none"}));
}

// A slash at the end of the root is not doubled, and the root "/" gives "/a.txt". A backslash is
// an ordinary character in a Linux file name, so it must come through unchanged and not be taken
// for a separator.
TEST(SyncPlan, DestinationJoinsWithOneSlashAndKeepsTheName) {
  EXPECT_EQ(sync_destination_path("/srv/mirror", "docs/2024/a.txt"), "/srv/mirror/docs/2024/a.txt");
  EXPECT_EQ(sync_destination_path("/srv/mirror/", "a.txt"), "/srv/mirror/a.txt");
  EXPECT_EQ(sync_destination_path("/", "a.txt"), "/a.txt");
  EXPECT_EQ(sync_destination_path("/m", "back\\slash.txt"), "/m/back\\slash.txt");
}

// The limit counts characters, not bytes, and a cut must not split a UTF-8 sequence, or the stored
// text would no longer be valid.
TEST(SyncPlan, ErrorTextsKeepTheirFirst2048Characters) {
  const std::string ascii(3000, 'a');
  EXPECT_EQ(cut_sync_error_text(ascii), std::string(2048, 'a'));
  std::string wide;
  // 2100 characters of two bytes are 4200 bytes. The first 2048 characters are 4096 bytes, which
  // is the length expected below.
  for (int i = 0; i < 2100; ++i) wide += "\xc3\xa9";  // é, two bytes each
  EXPECT_EQ(cut_sync_error_text(wide), wide.substr(0, 4096));
  // The four-byte character is number 2048, so it is kept whole and the result is 2051 bytes long.
  // "tail" starts at character 2049 and is dropped.
  const std::string mixed = std::string(2047, 'a') + "\xf0\x9f\x98\x80" + "tail";  // a four-byte character last
  EXPECT_EQ(cut_sync_error_text(mixed), std::string(2047, 'a') + "\xf0\x9f\x98\x80");
  EXPECT_EQ(cut_sync_error_text("short"), "short");
}

TEST_F(SyncExecution, PlanRowsFollowTheComparedActions) {
  // After the id and action come whether the left and the right side exist, the size, and whether
  // the row is a folder. Nine rows give seven planned actions: "l2r-no-left" has no source, "dir"
  // is a folder and "plain" has no action, while "both" counts twice.
  const auto session = make_session({
      {"both", "delete-both"},
      {"gone-left", "delete-both", false, true},
      {"l2r", "copy-left-to-right", true, false, 7},
      {"l2r-no-left", "copy-left-to-right", false, true},
      {"r2l", "copy-right-to-left", false, true, 9},
      {"dir", "delete-left", true, true, 0, true},
      {"dl", "delete-left"},
      {"dr", "delete-right", true, true, 3},
      {"plain", "none"},
  });
  ASSERT_TRUE(build_execution_plan(*session, parse_include_actions(kAll).value()));
  const auto rows = plan(*session);
  std::vector<std::string> seen;
  for (const PlanFacts& row : rows) {
    // One line per planned action: seq, row id, action, source, destination and size. Deletes have
    // no destination, which shows as "null".
    seen.push_back(fmt::format("{} {} {} {} {} {}", row.seq, row.row_id, row.action, row.source,
                               row.destination.value_or("null"), row.size));
    EXPECT_EQ(row.status, "pending");
    EXPECT_FALSE(row.error);
  }
  const std::string l = left_root(), r = right_root();
  // Rows come in the order of their ids, not in the order they were made. "delete-both" becomes a
  // left and then a right delete, each with a status of its own; for "gone-left" there is nothing
  // on the left, so the right delete is left alone.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      fmt::format("1 both delete-left {}/both null 10", l),
                      fmt::format("2 both delete-right {}/both null 10", r),
                      fmt::format("3 dl delete-left {}/dl null 10", l),
                      fmt::format("4 dr delete-right {}/dr null 3", r),
                      fmt::format("5 gone-left delete-right {}/gone-left null 10", r),
                      fmt::format("6 l2r copy-left-to-right {}/l2r {}/l2r 7", l, r),
                      fmt::format("7 r2l copy-right-to-left {}/r2l {}/r2l 9", r, l),
                  }));

  // Only the included actions; "delete-left" does not take in delete-both.
  ASSERT_TRUE(build_execution_plan(*session, parse_include_actions({{"delete-left"}}).value()));
  // Building again replaces the earlier plan: the seven rows are gone and the one new row takes
  // seq 8.
  const auto only = plan(*session);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].row_id, "dl");
  EXPECT_EQ(only[0].seq, 8) << "a rebuilt plan goes on after the highest seq";
  // A plan with nothing to do is a success with no rows, not an error.
  ASSERT_TRUE(build_execution_plan(*session, parse_include_actions({{"none"}}).value()));
  EXPECT_TRUE(plan(*session).empty());
}

// On a large comparison the plan must neither lose nor repeat a row: ids stay in order and seq
// runs from 1 to 5000 without a gap. The assertions in the loop stop at the first wrong row
// instead of reporting thousands.
TEST_F(SyncExecution, FiveThousandRowsArePlannedInIdOrder) {
  const auto session = make_session(copies(5000));
  ASSERT_TRUE(build_execution_plan(*session, parse_include_actions(kAll).value()));
  const auto rows = plan(*session);
  ASSERT_EQ(rows.size(), 5000u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].row_id, fmt::format("f{:05}", i));
    ASSERT_EQ(rows[i].seq, static_cast<std::int64_t>(i + 1));
  }
}

TEST_F(SyncExecution, CopiesGoInBatchesOf128WithTheRunsProgressBase) {
  const auto session = make_session(copies(300));
  const auto result = execute(request(*session));
  EXPECT_EQ(counts(result),
            R"({"total":300,"completed":300,"skipped":0,"failed":0,"cancelled":0,"notAttempted":0,)"
            R"("copied":300,"deleted":0,"userCancelled":false})");
  ASSERT_EQ(engines_.copies.size(), 3u);
  const std::size_t sizes[] = {128, 128, 44};
  // Each batch is told how many files went before it, so progress goes on rising across the calls.
  // At 10 bytes a row the third batch starts at file 256 and byte 2560, while the total stays at
  // 300 for all three.
  const std::uint64_t bases[] = {0, 128, 256};
  std::string expected_first = left_root() + "/f00000";
  for (std::size_t call = 0; call < 3; ++call) {
    EXPECT_EQ(engines_.copies[call].sources.size(), sizes[call]);
    EXPECT_EQ(engines_.copies[call].files_base, bases[call]);
    EXPECT_EQ(engines_.copies[call].bytes_base, bases[call] * 10);
    EXPECT_EQ(engines_.copies[call].files_total, 300u);
    EXPECT_EQ(engines_.copies[call].label, "sync");
    // Overwrites were not confirmed in this request, so every batch skips existing destinations
    // and the policy asks no question.
    EXPECT_TRUE(engines_.copies[call].skip_existing);
    EXPECT_EQ(engines_.copies[call].policy, records::LocalCopyConflictPolicy::Merge);
  }
  EXPECT_EQ(engines_.copies[0].sources.front(), expected_first);
  EXPECT_EQ(engines_.copies[2].sources.back(), left_root() + "/f00299");
  // Space is checked once for the whole run and not per batch: 300 rows of 10 bytes are 3000 bytes
  // for the right root.
  EXPECT_EQ(engines_.space_checks, (std::vector<std::pair<std::string, std::uint64_t>>{{right_root(), 3000}}));

  const auto starts = payloads("op-start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(json::Value::parse(starts[0]).at("operation").get<std::string>(), "sync");
  EXPECT_EQ(json::Value::parse(starts[0]).at("files_total").get<std::uint64_t>(), 300u);
  EXPECT_EQ(json::Value::parse(starts[0]).at("bytes_total").get<std::uint64_t>(), 3000u);
  const auto phases = payloads("op-phase");
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(json::Value::parse(phases.back()).at("phase").get<std::string>(), "finalizing");
  const auto completes = payloads("op-complete");
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_EQ(completes[0],
            R"({"op_id":"sync-op-1","operation":"sync","success":true,"files_count":300,"files_failed":0,)"
            R"("partial_success":false,"error":null,"user_cancelled":false})");
  EXPECT_FALSE(registry_.get_operation_control("sync-op-1")) << "unregistered at the end";
  const auto progress = payloads("op-progress");
  ASSERT_FALSE(progress.empty());
  const auto first = json::Value::parse(progress.front());
  EXPECT_EQ(first.at("operation").get<std::string>(), "sync");
  EXPECT_EQ(first.at("files_total").get<std::uint64_t>(), 300u);

  // Nothing pending: the counts, and no second operation.
  EXPECT_EQ(counts(execute(request(*session, {}, false, true))), counts(result));
  // The retry answered from the stored plan. If it had started an operation, a second "op-start"
  // would be here.
  EXPECT_EQ(payloads("op-start").size(), 1u);
}

// One scripted run: the rows to plan, what the engines do with them, and the expected status rows,
// reply and closing event.
struct RunCase {
  std::string name;
  std::vector<RowSpec> rows;
  // Receives both roots because the engines are scripted by full path, and the roots are known
  // only once the fixture exists. An empty function leaves the engines as they are.
  std::function<void(ScriptedEngines&, const std::string& left, const std::string& right)> script;
  bool confirm = false;
  // "action row_id": "status[: error]"; "{left}" stands for the left root.
  std::map<std::string, std::string> outcomes;
  // The expected reply as JSON text, made with counts_text().
  std::string counts;
  std::string complete;  // the "op-complete" payload
};

class SyncRunCases : public SyncExecution, public ::testing::WithParamInterface<RunCase> {};

// Compares the whole set of outcomes, so an action that is missing from the plan or was added to
// it fails the case just as a wrong status does.
TEST_P(SyncRunCases, EveryPlannedActionEndsWithAStatus) {
  const RunCase& c = GetParam();
  const auto session = make_session(c.rows);
  if (c.script) c.script(engines_, left_root(), right_root());
  const auto result = execute(request(*session, {}, c.confirm));
  std::map<std::string, std::string> expected;
  // Takes each entry by value, since the case itself is const and the text is changed below.
  for (auto [key, text] : c.outcomes) {
    // The cases are written before any temporary folder exists, so "{left}" stands in until now.
    // Its 6 characters are replaced once, at the first place found.
    if (const auto at = text.find("{left}"); at != std::string::npos) text.replace(at, 6, left_root());
    expected.emplace(key, text);
  }
  EXPECT_EQ(outcomes(*session), expected);
  EXPECT_EQ(counts(result), c.counts);
  const auto completes = payloads("op-complete");
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_EQ(completes[0], c.complete);
}

// Total is the sum of the five status counts, and copied plus deleted gives completed. For
// example, 4 actions with 1 completed, 2 cancelled and 1 not attempted have copied 1 and deleted 0
// when the completed one was a copy.
std::string counts_text(int total, int completed, int skipped, int failed, int cancelled, int not_attempted,
                        int copied, int deleted, bool user_cancelled) {
  return fmt::format(
      R"({{"total":{},"completed":{},"skipped":{},"failed":{},"cancelled":{},"notAttempted":{},"copied":{},)"
      R"("deleted":{},"userCancelled":{}}})",
      total, completed, skipped, failed, cancelled, not_attempted, copied, deleted, user_cancelled);
}

// Here "files_failed" takes in every action that did not complete, whether failed, skipped,
// cancelled or not attempted: with 1 of 4 completed it is 3. Partial success needs at least one
// completed action. The error goes in as raw JSON, so a text must bring its own quotes; failed
// rows alone leave it null.
std::string complete_text(bool success, int count, int failed, bool partial, bool cancelled,
                          std::string error = "null") {
  return fmt::format(
      R"({{"op_id":"sync-op-1","operation":"sync","success":{},"files_count":{},"files_failed":{},)"
      R"("partial_success":{},"error":{},"user_cancelled":{}}})",
      success, count, failed, partial, error, cancelled);
}

// Written as "status: reason", the form in which outcomes() gives each row. This one is for
// deletes held back by a copy that did not complete, the next for actions a cancel came before.
constexpr std::string_view kHeldBack = "not-attempted: Delete phase was not started because the copy phase was incomplete";
constexpr std::string_view kBefore = "not-attempted: Operation was cancelled before this action";

// Each case is a small plan with one disturbance. The last one refuses space on the left root
// alone, yet the copy into the right root and the delete are cancelled as well: the space check
// comes before any work and stops the whole plan.
INSTANTIATE_TEST_SUITE_P(
    Cases, SyncRunCases,
    ::testing::Values(
        RunCase{"one_failing_copy_holds_back_the_deletes",
                {{"a", "copy-left-to-right"}, {"b", "copy-left-to-right"}, {"c", "delete-right"}},
                [](ScriptedEngines& e, const std::string& l, const std::string&) {
                  // "b" fails while "a" in the same batch completes. The engine's message for the
                  // batch becomes the reason of the failed row, and the delete on the other side
                  // is held back.
                  e.failed_copies = {l + "/b"};
                  e.copy_message = "Copied 1 item(s), 1 failed: b: Permission denied";
                },
                false,
                {{"copy-left-to-right a", "completed"},
                 {"copy-left-to-right b", "failed: Copied 1 item(s), 1 failed: b: Permission denied"},
                 {"delete-right c", std::string(kHeldBack)}},
                counts_text(3, 1, 0, 1, 0, 1, 1, 0, false),
                complete_text(false, 1, 2, true, false)},
        RunCase{"a_refused_pair_fails_alone",
                {{"a", "copy-left-to-right"}, {"b", "copy-left-to-right"}, {"c", "copy-left-to-right"}},
                [](ScriptedEngines& e, const std::string& l, const std::string&) {
                  // A refused pair carries a reason of its own. "c", which comes after it in the
                  // same batch, is still copied.
                  e.refused = {{l + "/b", "Source and destination are the same item: " + l + "/b"}};
                },
                false,
                {{"copy-left-to-right a", "completed"},
                 {"copy-left-to-right b", "failed: Source and destination are the same item: {left}/b"},
                 {"copy-left-to-right c", "completed"}},
                counts_text(3, 2, 0, 1, 0, 0, 2, 0, false),
                complete_text(false, 2, 1, true, false)},
        RunCase{"a_failed_engine_call_fails_its_batch_only",
                {{"a", "copy-left-to-right"}, {"b", "delete-left"}},
                [](ScriptedEngines& e, const std::string&, const std::string&) {
                  // Calls are counted from 1. When the call itself fails, there is no result per
                  // item, so each row of that batch takes the call's error as its reason.
                  e.failed_calls = {{1, "Copy was not started: the destination could not be inspected: EIO"}};
                },
                false,
                {{"copy-left-to-right a", "failed: Copy was not started: the destination could not be inspected: EIO"},
                 {"delete-left b", std::string(kHeldBack)}},
                counts_text(2, 0, 0, 1, 0, 1, 0, 0, false),
                complete_text(false, 0, 2, false, false)},
        RunCase{"an_existing_destination_is_skipped_and_holds_back_the_deletes",
                {{"a", "copy-left-to-right"}, {"b", "delete-right"}},
                [](ScriptedEngines& e, const std::string& l, const std::string&) {
                  // A skipped copy is not a failure, but it did not complete either, and the
                  // deletes wait for completed copies.
                  e.skipped = {{l + "/a", "Destination already exists"}};
                },
                false,
                {{"copy-left-to-right a", "skipped: Destination already exists"},
                 {"delete-right b", std::string(kHeldBack)}},
                counts_text(2, 0, 1, 0, 0, 1, 0, 0, false),
                complete_text(false, 0, 2, false, false)},
        RunCase{"deletes_run_one_by_one_and_a_failure_does_not_stop_the_next",
                {{"x", "delete-both"}, {"y", "delete-left"}},
                [](ScriptedEngines& e, const std::string& l, const std::string&) {
                  // Two ways to fail: a plain text is stored as it is, while "error:" is taken off
                  // before the text reaches the row. The right half of "x" still runs after its
                  // left half failed, and so does "y", because deletes do not depend on each
                  // other.
                  e.failed_deletes = {{l + "/x", "Could not move x to the Trash"}, {l + "/y", "error:Counting failed"}};
                },
                false,
                {{"delete-left x", "failed: Could not move x to the Trash"},
                 {"delete-right x", "completed"},
                 {"delete-left y", "failed: Counting failed"}},
                counts_text(3, 1, 0, 2, 0, 0, 0, 1, false),
                complete_text(false, 1, 2, true, false)},
        RunCase{"a_cancel_inside_a_copy_batch",
                {{"a", "copy-left-to-right"}, {"b", "copy-left-to-right"}, {"c", "copy-left-to-right"},
                 {"d", "delete-right"}},
                [](ScriptedEngines& e, const std::string&, const std::string&) {
                  // Cancels from inside the engine call, after the batch was handed over. "b" and
                  // "c" were part of that batch and end as cancelled, while "d" belongs to the
                  // delete phase, which had not begun, and ends as not attempted.
                  e.during_copy = [](std::size_t, const SyncOperation& operation) -> std::optional<std::size_t> {
                    operation.control.cancel();
                    return 1;  // reports "a", then stops
                  };
                },
                false,
                {{"copy-left-to-right a", "completed"},
                 {"copy-left-to-right b", "cancelled: Cancelled during copy"},
                 {"copy-left-to-right c", "cancelled: Cancelled during copy"},
                 {"delete-right d", std::string(kBefore)}},
                counts_text(4, 1, 0, 0, 2, 1, 1, 0, true),
                complete_text(false, 1, 3, true, true)},
        RunCase{"a_cancel_in_the_delete_phase",
                {{"a", "delete-left"}, {"b", "delete-left"}, {"c", "delete-left"}},
                [](ScriptedEngines& e, const std::string& l, const std::string&) {
                  // The left root is captured by copy because this hook is called during the run,
                  // after the script and its reference parameters are gone.
                  e.cancel_delete = [l](const std::string& path, const SyncOperation& operation) {
                    // Returning false lets a delete go ahead, and true reports it as cancelled. So
                    // "a" is done, "b" is cancelled and "c" is not attempted.
                    if (path != l + "/b") return false;
                    operation.control.cancel();
                    return true;
                  };
                },
                false,
                {{"delete-left a", "completed"},
                 {"delete-left b", "cancelled: Operation cancelled by user"},
                 {"delete-left c", std::string(kBefore)}},
                counts_text(3, 1, 0, 0, 1, 1, 0, 1, true),
                complete_text(false, 1, 2, true, true)},
        RunCase{"free_space_refused_cancels_everything_before_execution",
                {{"a", "copy-left-to-right"}, {"b", "copy-right-to-left", false, true}, {"c", "delete-left"}},
                [](ScriptedEngines& e, const std::string& l, const std::string&) { e.refused_roots = {l}; },
                true,
                {{"copy-left-to-right a", "cancelled: Cancelled before execution"},
                 {"copy-right-to-left b", "cancelled: Cancelled before execution"},
                 {"delete-left c", "cancelled: Cancelled before execution"}},
                counts_text(3, 0, 0, 0, 3, 0, 0, 0, true),
                complete_text(false, 0, 3, false, true)}),
    [](const auto& info) { return info.param.name; });

// Both directions go to the engine in one call, but space is measured for each root: 5 bytes for
// the right, and 7 plus 0 for the left.
TEST_F(SyncExecution, ConfirmedOverwritesPromptAndBothDirectionsAreMeasured) {
  const auto session = make_session({{"a", "copy-left-to-right", true, true, 5},
                                     {"b", "copy-right-to-left", true, true, 7},
                                     {"c", "copy-right-to-left", false, true, 0}});
  ASSERT_TRUE(execute(request(*session, {}, true)));
  ASSERT_EQ(engines_.copies.size(), 1u);
  // With confirmation given, existing destinations must reach the engine, or there would be
  // nothing to ask about.
  EXPECT_FALSE(engines_.copies[0].skip_existing);
  EXPECT_EQ(engines_.copies[0].policy, records::LocalCopyConflictPolicy::Prompt);
  EXPECT_EQ(engines_.space_checks,
            (std::vector<std::pair<std::string, std::uint64_t>>{{right_root(), 5}, {left_root(), 7}}));
}

// An answer given during the first of three batches must shape the second and third. The first
// call still has the settings of a fresh run, because the answer did not exist when it was made.
TEST_F(SyncExecution, AnswersForAllHoldForTheLaterBatches) {
  using records::LocalCopyConflictPolicy;
  struct Case {
    SyncCopyAnswers answered;
    LocalCopyConflictPolicy later_policy;
    // Carried separately from the policy: an answer about failures leaves the question about
    // existing files open, so the later policy stays Prompt.
    bool later_skip_failures;
  };
  for (const Case& c : {Case{{.replace_existing = true}, LocalCopyConflictPolicy::ReplaceAll, false},
                        Case{{.skip_existing = true}, LocalCopyConflictPolicy::Merge, false},
                        Case{{.skip_failures = true}, LocalCopyConflictPolicy::Prompt, true}}) {
    const auto session = make_session(copies(300));
    // The list of calls grows over the whole test, so it is emptied for each case; otherwise
    // copies[0] would be a call of the case before.
    engines_.copies.clear();
    // The key is the call during which the answer comes, again counted from 1.
    engines_.answered = {{1, c.answered}};
    ASSERT_TRUE(execute(request(*session, {}, true)));
    ASSERT_EQ(engines_.copies.size(), 3u);
    EXPECT_EQ(engines_.copies[0].policy, LocalCopyConflictPolicy::Prompt);
    EXPECT_FALSE(engines_.copies[0].skip_failures);
    for (std::size_t call = 1; call < 3; ++call) {
      EXPECT_EQ(engines_.copies[call].policy, c.later_policy) << call;
      EXPECT_EQ(engines_.copies[call].skip_failures, c.later_skip_failures) << call;
      EXPECT_FALSE(engines_.copies[call].skip_existing) << "overwrites are still confirmed";
    }
  }
}

// Goes through three states of a folder that the comparison did not record on the right side:
// absent, made as a real folder, and replaced by a link. The first two let the copies through, and
// the third fails them before the engine is called.
TEST_F(SyncExecution, AFolderTheComparisonDidNotSeeMayBeMadeButNotLinked) {
  // Rows under "new", which the right side did not have when compared.
  const auto session = make_session({{"new/a", "copy-left-to-right", true, false},
                                     {"new/deep/b", "copy-left-to-right", true, false}});
  {
    // Takes "new" and the folders below it out of what was recorded for the right side. The inner
    // block closes this connection before the run opens the database.
    auto connection = open_sync_database(session->database_path).value();
    ASSERT_TRUE(connection.execute("DELETE FROM compared_folders WHERE side=1 AND rel LIKE 'new%'").has_value());
  }
  const std::filesystem::path made = std::filesystem::path(right_root()) / "new";
  std::filesystem::remove_all(made);
  ASSERT_TRUE(execute(request(*session)));
  ASSERT_EQ(engines_.copies.size(), 1u);
  EXPECT_EQ(engines_.copies[0].sources.size(), 2u) << "absent folders are the copy's to make";

  // Made since as a real folder: still fine; as a link: the rows fail.
  std::filesystem::create_directory(made);
  engines_.copies.clear();
  // Not a retry, so the plan is built afresh and both rows run again although they completed
  // before.
  ASSERT_TRUE(execute(request(*session)));
  EXPECT_EQ(engines_.copies.size(), 1u);
  // This works on an empty folder only, which "new" still is because the scripted engine writes no
  // files.
  std::filesystem::remove(made);
  std::filesystem::create_directory_symlink(temp_.path(), made);
  engines_.copies.clear();
  ASSERT_TRUE(execute(request(*session)));
  EXPECT_TRUE(engines_.copies.empty());
  // Both rows name "new", the folder that was changed, even though the second one lies deeper in
  // "new/deep".
  const std::string changed = "failed: Folder changed since the comparison: " + made.string();
  EXPECT_EQ(outcomes(*session), (std::map<std::string, std::string>{{"copy-left-to-right new/a", changed},
                                                                    {"copy-left-to-right new/deep/b", changed}}));
}

// The first run leaves "a" completed, "b" failed, "c" skipped and "d" held back. The retry then
// takes up "b" and "d" and leaves the ends of "a" and "c" alone.
TEST_F(SyncExecution, ARetryRunsOnlyWhatFailedWasCancelledOrNotAttempted) {
  const auto session = make_session({{"a", "copy-left-to-right"},
                                     {"b", "copy-left-to-right"},
                                     {"c", "copy-left-to-right"},
                                     {"d", "delete-right"}});
  engines_.failed_copies = {left_root() + "/b"};
  engines_.skipped = {{left_root() + "/c", "Destination already exists"}};
  ASSERT_TRUE(execute(request(*session)));
  engines_.copies.clear();
  // With the scripted failure gone, "b" can succeed this time. The skip for "c" stays scripted,
  // but its row is not sent to the engine again.
  engines_.failed_copies.clear();
  // The action words are checked on a retry too, although the stored plan decides what runs.
  const auto retried = execute(request(*session, {"bogus-is-refused"}, false, true));
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error().text(), "Select at least one valid Sync action");
  // "none" would plan nothing in a fresh run. That "b" is copied all the same shows that a retry
  // works from the stored rows and does not build the plan again.
  const auto result = execute(request(*session, {"none"}, false, true));
  ASSERT_EQ(engines_.copies.size(), 1u);
  EXPECT_EQ(engines_.copies[0].sources, std::vector<std::string>{left_root() + "/b"});
  EXPECT_TRUE(engines_.deletes.empty()) << "c stays skipped, so the deletes are held back again";
  EXPECT_EQ(outcomes(*session), (std::map<std::string, std::string>{
                                    {"copy-left-to-right a", "completed"},
                                    {"copy-left-to-right b", "completed"},
                                    {"copy-left-to-right c", "skipped: Destination already exists"},
                                    {"delete-right d", std::string(kHeldBack)}}));
  // The counts are for all four actions over both runs, 2 completed, 1 skipped and 1 not
  // attempted, not for the one copy of the retry.
  EXPECT_EQ(counts(result), counts_text(4, 2, 1, 0, 0, 1, 2, 0, false));
}

TEST_F(SyncExecution, ADatabaseFailureEndsTheRunAndTheOperation) {
  const auto session = make_session(copies(3));
  // Drops the plan table through a second connection while a batch is with the engine, so the plan
  // can no longer be read or updated when the call returns. Returning nullopt lets the batch
  // itself run to its end.
  engines_.during_copy = [&](std::size_t, const SyncOperation&) -> std::optional<std::size_t> {
    auto other = open_sync_database(session->database_path).value();
    EXPECT_TRUE(other.execute("DROP TABLE execution_plan").has_value());
    return std::nullopt;
  };
  const auto result = execute(request(*session));
  EXPECT_EQ(counts(result), "err Sync database error: no such table: execution_plan");
  const auto completes = payloads("op-complete");
  ASSERT_EQ(completes.size(), 1u);
  // When the run breaks off, the counts can't be read from the plan any more. The event then says
  // 0 done and 1 failed, whatever the number of rows, and carries the error text.
  EXPECT_EQ(completes[0],
            complete_text(false, 0, 1, false, false, R"("Sync database error: no such table: execution_plan")"));
  // The control must be released on the error path as well, or the id would stay registered after
  // its run ended.
  EXPECT_FALSE(registry_.get_operation_control("sync-op-1"));
}

// The cut is applied on the way into the plan: 3000 characters of two bytes are 6000 bytes, of
// which the row keeps 2048 characters, or 4096 bytes.
TEST_F(SyncExecution, LongEngineTextsAreStoredCut) {
  const auto session = make_session(copies(1));
  engines_.failed_copies = {left_root() + "/f00000"};
  std::string long_text;
  for (int i = 0; i < 3000; ++i) long_text += "\xc3\xa9";
  engines_.copy_message = long_text;
  ASSERT_TRUE(execute(request(*session)));
  EXPECT_EQ(plan(*session).at(0).error, long_text.substr(0, 4096));
}

TEST_F(SyncExecution, AStaleGenerationOrAnEarlyCancelRunsNothing) {
  const auto session = make_session(copies(2));
  auto stale = request(*session);
  // The session on record has the lower generation, so the request is refused before a plan is
  // built, and the plan stays empty.
  stale.generation += 1;
  EXPECT_EQ(counts(execute(stale)), "err Stale sync generation");
  EXPECT_TRUE(plan(*session).empty());
  // The interface cancelled the id before the run took it over: every
  // pending row is left unattempted.
  registry_.register_operation_control("sync-op-1").value();
  // The id is registered and cancelled in advance, and the run has to take over this control as it
  // stands. A fresh control in its place would lose the cancel, and both files would be copied.
  registry_.cancel_operation_tree("sync-op-1");
  const auto result = execute(request(*session));
  EXPECT_TRUE(engines_.copies.empty());
  // The plan was built, so the total is 2. Both rows count as not attempted and not as cancelled,
  // because no batch had been started, while the run as a whole is reported as cancelled by the
  // user.
  EXPECT_EQ(counts(result), counts_text(2, 0, 0, 0, 0, 2, 0, 0, true));
}

}  // namespace
}  // namespace tx::sync_run_test
