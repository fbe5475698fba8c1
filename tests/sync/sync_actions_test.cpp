/*
 * Drives the commands that mark rows of a finished folder comparison and page through them. Most
 * tests build small folder trees, compare them into a session, change actions by row id, by range
 * or by preset, and then read back rows, pages, summaries or statistics. Commands name their
 * session by id and generation, so a wrong generation or a closed session must be answered with
 * its own error text. The remaining tests start the comparison on its own thread and must wait for
 * its final event before they use the session.
 */
#include <condition_variable>
#include <thread>

#include "sync/sync_actions.h"
#include "sync/sync_database.h"
#include "sync/sync_page.h"
#include "sync_fixture.h"
#include "test_support/wait_deadline.h"

namespace tx::sync_test {
namespace {

namespace fsys = std::filesystem;


// Adds to the shared fixture one small tree with a row of each common kind, a start on a separate
// thread, and short forms of the requests. The helpers unwrap their results, so they suit only
// calls that are expected to succeed.
class SyncActionsTest : public SyncFixture {
 protected:
  // unique-left "l", unique-right "r", different "d", equal "e", folder "dir",
  // type conflict "c".
  SessionPointer small_session() {
    // The sizes and times are chosen for later sums and orders: "d" differs in both and weighs 100
    // + 50 = 150 bytes over its two sides, while "e" is the same on both.
    make_file(left_ / "l", 100, kT);
    make_file(right_ / "r", 50, kT);
    make_file(left_ / "d", 100, kT);
    make_file(right_ / "d", 50, kT + 10'000);
    make_file(left_ / "e", 7, kT);
    make_file(right_ / "e", 7, kT);
    fsys::create_directories(left_ / "dir");
    fsys::create_directories(right_ / "dir");
    make_file(left_ / "c", 1, kT);
    fsys::create_directories(right_ / "c");
    return compare(request());
  }

  // Starts a comparison of the fixture's roots on its own thread and waits
  // for its final event.
  SyncSessionKey start_and_await_comparison() {
    // Shared with the comparison thread, which may still be letting go of
    // the lock when this returns.
    struct Ending {
      // Guards `ended`, which the comparison thread writes and the test thread reads.
      std::mutex mutex;
      std::condition_variable changed;
      bool ended = false;
    };
    // The callback captures this pointer by value, so the mutex and condition live until the last
    // holder is gone, even if the wait below throws.
    const auto ending = std::make_shared<Ending>();
    const auto key = start_sync_compare(registry_, request(), [ending](const SyncProgressEvent& event) {
                       std::lock_guard lock(ending->mutex);
                       // Only "complete" ends the wait. A comparison that fails or is cancelled
                       // therefore shows up as a timeout.
                       if (event.status.phase == "complete") ending->ended = true;
                       ending->changed.notify_all();
                     }).value();
    std::unique_lock lock(ending->mutex);
    // The predicate is tested under the lock before the first sleep, so an event sent before this
    // line is not lost.
    if (!ending->changed.wait_for(lock, test::wait_deadline(), [&] { return ending->ended; })) {
      throw test::WaitTimedOut("the comparison's final event", test::wait_deadline());
    }
    return key;
  }

  // Marks rows by id and returns the summary after the change. An action that does not fit a row
  // is no error here; the row simply ends up with "none".
  SyncSummary set(const SyncSession& session, std::vector<std::string> ids, std::string action) {
    return apply_sync_actions(registry_, {session.id, session.generation, std::move(ids), std::move(action)}).value();
  }

  // `start` and `end` are positions in the list sorted by path, not row ids. The flags let every
  // row these tests create through, so positions match those of page_request with the same sort.
  SetSyncActionRangeRequest range(const SyncSession& session, std::uint64_t start, std::uint64_t end,
                                  std::string action) const {
    return {session.id, session.generation, start, end, std::move(action), "path",
            true, true, true, true, true, true, false};
  }

  // With these flags all six rows of small_session are listed. The default limit of 512 is enough
  // for the small trees, and an empty sort gives the default order.
  SyncPageRequest page_request(const SyncSession& session, std::string sort = "", std::uint64_t offset = 0,
                               std::uint32_t limit = 512) const {
    return {session.id, session.generation, offset, limit, std::move(sort), true, true, true, true, true, true, false};
  }

  std::vector<std::string> page_ids(const SyncPageRequest& request) {
    std::vector<std::string> ids;
    const SyncPage page = read_sync_page(registry_, request).value();
    for (const auto& row : page.rows) ids.push_back(row.id);
    return ids;
  }
};

TEST_F(SyncActionsTest, TheActionRuleStoresOnlyWhatFitsTheRow) {
  const auto session = small_session();
  struct Case { const char* id; const char* action; const char* stored; };
  // The cases run in this order on one session and each overwrites what the row held before. For
  // example "l" first stores its copy, then loses it because nothing on the right can be copied to
  // the left.
  const Case cases[] = {
      {"l", "copy-left-to-right", "copy-left-to-right"}, {"l", "copy-right-to-left", "none"},
      {"l", "delete-both", "none"},                      {"r", "delete-right", "delete-right"},
      {"d", "delete-both", "delete-both"},               {"e", "copy-left-to-right", "copy-left-to-right"},
      {"dir", "copy-left-to-right", "none"},             {"c", "copy-left-to-right", "none"},
      {"d", "none", "none"},
  };
  for (const Case& c : cases) {
    set(*session, {c.id}, c.action);
    EXPECT_EQ(rows(*session).at(c.id).action, c.stored) << c.id << " " << c.action;
  }
  // An unknown id is accepted and changes nothing; the summary still describes the whole session.
  const SyncSummary summary = set(*session, {"nothing-here"}, "delete-left");
  EXPECT_EQ(summary.marked, 2u);  // r and e; l was cleared by its later actions
  EXPECT_EQ(summary.total, 6u);
}

TEST_F(SyncActionsTest, RequestsAreCheckedBeforeTheSession) {
  const auto session = small_session();
  // One more than the 512 ids a single update may carry.
  const std::vector<std::string> too_many(513, "l");
  // The session named here does not exist, so getting this text proves that the row count is
  // checked before the lookup. The next call shows the same for the action name, which is also
  // compared with regard to case.
  EXPECT_EQ(apply_sync_actions(registry_, {"gone", 99, too_many, "none"}).error().text(),
            "Too many rows in one action update");
  EXPECT_EQ(apply_sync_actions(registry_, {"gone", 99, {}, "Copy-left-to-right"}).error().text(),
            "Invalid sync action");
  // Exactly 512 ids pass, and the same id may be repeated.
  EXPECT_TRUE(apply_sync_actions(registry_, {session->id, session->generation, std::vector<std::string>(512, "l"),
                                             "copy-left-to-right"}));
  EXPECT_EQ(apply_sync_action_preset(registry_, {session->id, session->generation, "Left-to-right"}).error().text(),
            "Unsupported Sync action preset");
  // Presets check in the other order: with both a wrong generation and an unknown preset, the
  // generation is what gets reported.
  EXPECT_EQ(apply_sync_action_preset(registry_, {session->id, session->generation + 1, "bad"}).error().text(),
            "Stale sync generation");
}

TEST_F(SyncActionsTest, RangesCoverBothEndsInTheShownOrder) {
  for (int i = 0; i < 10; ++i) make_file(left_ / fmt::format("f{}", i), 1, kT);
  const auto session = compare(request());
  const auto shown = page_ids(page_request(*session, "path"));
  // The ends are given backwards on purpose. Positions 2 to 5 are marked either way, both ends
  // included, which makes 4 rows.
  const SyncSummary summary = apply_sync_action_range(registry_, range(*session, 5, 2, "delete-left")).value();
  EXPECT_EQ(summary.marked, 4u);
  const auto found = rows(*session);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    EXPECT_EQ(found.at(shown[i]).action, i >= 2 && i <= 5 ? "delete-left" : "none") << shown[i];
  }
  // Equal ends mean one row, and the count covers the whole session: 4 + 1 = 5.
  EXPECT_EQ(apply_sync_action_range(registry_, range(*session, 7, 7, "delete-left")).value().marked, 5u);
  // There are only ten rows, so a range wholly past the end marks nothing and is no error.
  EXPECT_EQ(apply_sync_action_range(registry_, range(*session, 50, 60, "delete-left")).value().marked, 5u);
  // A range that merely ends past the last row is cut to what exists, and here clears every mark.
  EXPECT_EQ(apply_sync_action_range(registry_, range(*session, 0, 1000, "none")).value().marked, 0u);
  EXPECT_EQ(apply_sync_action_range(registry_, range(*session, 0, 1, "delete-all")).error().text(), "Invalid sync action");
}

TEST_F(SyncActionsTest, ALongRangeGoesInBatchesAndACancelKeepsTheCommittedOnes) {
  for (int i = 0; i < 5000; ++i) make_file(left_ / fmt::format("f{:04}", i), 1, kT);
  const auto session = compare(request());
  std::vector<std::size_t> sizes;
  auto summary = apply_sync_action_range(registry_, range(*session, 0, 4999, "copy-left-to-right"),
                                         [&](std::size_t, std::size_t ids) { sizes.push_back(ids); });
  // A batch holds at most 2048 rows: 5000 = 2048 + 2048 + 904.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2048, 2048, 904}));
  EXPECT_EQ(summary.value().marked, 5000u);

  // Clears the marks of the first run, so that the second starts from an unmarked session.
  ASSERT_TRUE(apply_sync_action_preset(registry_, {session->id, session->generation, "none"}));
  // The cancel is raised from inside the callback, which makes the stopping point exact instead of
  // a matter of timing.
  auto cancelled = apply_sync_action_range(registry_, range(*session, 0, 4999, "delete-left"),
                                           [&](std::size_t batch, std::size_t) {
                                             if (batch == 2) session->cancelled.store(true);
                                           });
  EXPECT_EQ(cancelled.error().text(), "Sync session was cancelled");
  // Two full batches remain, 2 × 2048 = 4096. They are counted with count_rows because the session
  // commands refuse a cancelled session.
  EXPECT_EQ(count_rows(*session, "action='delete-left'"), 4096);
}

TEST_F(SyncActionsTest, PresetsReplaceEveryActionByTheirOwnExpression) {
  const auto session = small_session();
  set(*session, {"e"}, "delete-left");
  // "l" and "d" are marked. The earlier delete on "e" is wiped, because a preset sets every row
  // anew and gives an equal row no action.
  EXPECT_EQ(apply_sync_action_preset(registry_, {session->id, session->generation, "left-to-right"}).value().marked, 2u);
  auto found = rows(*session);
  EXPECT_EQ(found.at("l").action, "copy-left-to-right");
  EXPECT_EQ(found.at("d").action, "copy-left-to-right");
  EXPECT_EQ(found.at("e").action, "none");
  // Now "r" and "d" are marked. The count stays at 2 only because the copy on "l" from the
  // previous preset is gone.
  EXPECT_EQ(apply_sync_action_preset(registry_, {session->id, session->generation, "right-to-left"}).value().marked, 2u);
  found = rows(*session);
  EXPECT_EQ(found.at("r").action, "copy-right-to-left");
  EXPECT_EQ(found.at("d").action, "copy-right-to-left");
  EXPECT_EQ(apply_sync_action_preset(registry_, {session->id, session->generation, "none"}).value().marked, 0u);
}

// The page indexes are built after the final event; commands that come
// meanwhile interrupt the index in progress and go first, and every index
// is still there in the end.
TEST_F(SyncActionsTest, ActionCommandsGoBeforeTheIndexBuildWhichStillCompletes) {
  constexpr int kFiles = 3000;
  // The files are spread over ten folders, d0 to d9, which become rows as well.
  for (int n = 0; n < kFiles; ++n) make_file(left_ / fmt::format("d{}", n % 10) / fmt::format("f{}", n), 1, kT);
  const auto key = start_and_await_comparison();
  // The last preset decides what the statistics below find, so the list has to end with a copy.
  for (const char* preset : {"left-to-right", "none", "left-to-right", "none", "left-to-right"}) {
    ASSERT_TRUE(apply_sync_action_preset(registry_, {key.session_id, key.generation, preset})) << preset;
  }
  const auto session = registry_.find(key.session_id, key.generation).value();
  const auto indexes = [&] {
    // Each poll opens its own connection, so it sees what has been committed without using the
    // session's commands. The underscore is escaped because LIKE would otherwise take it for any
    // one character.
    auto connection = open_sync_database(session->database_path).value();
    auto count = connection.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name LIKE 'rows\\_%' "
                                    "ESCAPE '\\'").value();
    EXPECT_TRUE(count.step().value());
    return count.integer(0).value();
  };
  // The build has no event of its own to wait for, so the database is polled against a deadline.
  const auto until = std::chrono::steady_clock::now() + test::wait_deadline();
  while (indexes() < static_cast<std::int64_t>(sync_row_index_statements().size())) {
    if (std::chrono::steady_clock::now() > until) throw test::WaitTimedOut("the page indexes", test::wait_deadline());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const SyncActionStats stats = read_sync_action_stats(registry_, {key.session_id, key.generation}).value();
  // Exactly the 3000 files are counted; the ten folders on the left add nothing to the copy.
  EXPECT_EQ(stats.copy_left_to_right.count, static_cast<std::uint64_t>(kFiles));
  EXPECT_EQ(page_ids(page_request(*session, "", 0, 1)).size(), 1u);
}

TEST_F(SyncActionsTest, StatsCountRowsAndBytesPerAction) {
  const auto session = small_session();
  auto stats = read_sync_action_stats(registry_, {session->id, session->generation}).value();
  // Actions that no row carries are still written, with zeros, and the text fixes both the
  // camel-case names and their order.
  EXPECT_EQ(json::to_text(stats), R"({"copyLeftToRight":{"count":0,"size":0},"copyRightToLeft":{"count":0,"size":0},)"
                                  R"("deleteLeft":{"count":0,"size":0},"deleteRight":{"count":0,"size":0},)"
                                  R"("deleteBoth":{"count":0,"size":0}})");
  set(*session, {"d"}, "delete-both");
  set(*session, {"l"}, "copy-left-to-right");
  set(*session, {"e"}, "delete-right");
  stats = read_sync_action_stats(registry_, {session->id, session->generation}).value();
  EXPECT_EQ(stats.delete_both.count, 1u);
  // Deleting on both sides counts both files, 100 + 50. The one-sided actions below count the size
  // of a single file.
  EXPECT_EQ(stats.delete_both.size, 150u);
  EXPECT_EQ(stats.copy_left_to_right.size, 100u);
  EXPECT_EQ(stats.delete_right.size, 7u);
  EXPECT_EQ(stats.delete_left.count, 0u);
}

TEST_F(SyncActionsTest, PagesFilterSortAndClamp) {
  const auto session = small_session();
  // The folder leads, and the rest follow by path.
  EXPECT_EQ(page_ids(page_request(*session)), (std::vector<std::string>{"dir", "c", "d", "e", "l", "r"}));
  // Largest first after the folder: "l" has 100 bytes, "r" 50, "e" 7 and "c" 1. "d" and "l" are
  // neighbours, with "d" ahead.
  EXPECT_EQ(page_ids(page_request(*session, "size")), (std::vector<std::string>{"dir", "d", "l", "r", "e", "c"}));
  // A limit of 0 is raised to 1.
  EXPECT_EQ(page_ids(page_request(*session, "path", 0, 0)).size(), 1u);
  // Sort names are matched with regard to case, and an unknown one falls back to the path order.
  // Sorting by size would have given "e" and "c" at this offset.
  EXPECT_EQ(page_ids(page_request(*session, "Size", 4)), (std::vector<std::string>{"l", "r"}));
  // An offset past the end is returned as it was asked, with no rows and the true total.
  auto beyond = read_sync_page(registry_, page_request(*session, "", 100)).value();
  EXPECT_EQ(beyond.offset, 100u);
  EXPECT_EQ(beyond.total, 6u);
  EXPECT_TRUE(beyond.rows.empty());

  auto special = page_request(*session);
  // "dir" disappears along with the equal files, which leaves only the type conflict.
  special.show_equal = special.show_different = special.show_unique_left = special.show_unique_right = false;
  EXPECT_EQ(page_ids(special), (std::vector<std::string>{"c"}));
  special.show_conflict = false;
  // No row has an action yet, so the marked filter finds nothing, and the total counts only rows
  // that pass the filters.
  special.show_marked = true;
  EXPECT_EQ(read_sync_page(registry_, special).value().total, 0u);

  const auto page = read_sync_page(registry_, page_request(*session, "path")).value();
  // In path order the rows are dir, c, d, e, l, r, so position 4 is "l".
  const auto& l = page.rows.at(4);
  EXPECT_EQ(l.id, "l");
  ASSERT_TRUE(l.left);
  EXPECT_FALSE(l.right);
  EXPECT_EQ(l.left->modified, "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(l.left->size, 100u);
  EXPECT_EQ(l.reason, "Only on left");
  EXPECT_TRUE(json::to_text(l).find(R"("right":null)") != std::string::npos);
}

TEST_F(SyncActionsTest, LookupsCloseAndCancelFollowTheSessionLifecycle) {
  const auto session = small_session();
  const SyncSessionKey key{session->id, session->generation};
  // A call with the wrong generation must leave the session untouched; the proper cancel below
  // still succeeds.
  EXPECT_EQ(cancel_sync_compare(registry_, {key.session_id, key.generation + 1}).error().text(), "Stale sync generation");
  EXPECT_EQ(close_sync_session(registry_, {key.session_id, key.generation + 1}).error().text(), "Stale sync generation");
  ASSERT_TRUE(cancel_sync_compare(registry_, key));
  EXPECT_EQ(cancel_sync_compare(registry_, key).error().text(), "Sync session was cancelled");
  // Cancelling does not remove the session. It is still found and answers with this text until it
  // is closed.
  EXPECT_EQ(read_sync_page(registry_, page_request(*session)).error().text(), "Sync session was cancelled");
  // The generation is checked before the cancelled state, so a stale caller gets the same answer
  // as before the cancel.
  EXPECT_EQ(registry_.find(key.session_id, key.generation + 1).error().text(), "Stale sync generation");
  ASSERT_TRUE(close_sync_session(registry_, key));
  EXPECT_EQ(close_sync_session(registry_, key).error().text(), "Sync session is no longer available");
  EXPECT_EQ(read_sync_action_stats(registry_, {key.session_id, key.generation}).error().text(),
            "Sync session is no longer available");
}

TEST_F(SyncActionsTest, StartingChecksRootsAndRunsOnItsOwnThreadUntilClosed) {
  make_file(left_ / "a", 1, kT);
  struct Case { std::string root; std::string error; };
  const Case refused[] = {
      {"", "Folder Sync requires absolute local or UNC folder paths"},
      {"relative/path", "Folder Sync requires absolute local or UNC folder paths"},
      {"file:///tmp", "Folder Sync requires absolute local or UNC folder paths"},
      {(temp_.path() / "nope").string(), "Folder is not available: " + (temp_.path() / "nope").string()},
  };
  // The left root stays valid throughout, so each error comes from the right one. The refusal is
  // the direct result of the call, and no callback is given.
  for (const Case& c : refused) {
    auto req = request();
    req.right_root = c.root;
    EXPECT_EQ(start_sync_compare(registry_, req, {}).error().text(), c.error) << c.root;
  }
  const auto key = start_and_await_comparison();
  // The refused starts above used up no generation.
  EXPECT_EQ(key.generation, 1u);
  EXPECT_TRUE(key.session_id.starts_with("sync-1-"));
  const auto database = registry_.work_folder() / (key.session_id + ".sqlite");
  // The thread lets go of the session after its event; wait for that.
  EXPECT_TRUE(fsys::exists(database));
  EXPECT_EQ(read_sync_page(registry_, {key.session_id, key.generation, 0, 10, "", true, true, true, true, true, true, false})
                .value().total, 1u);
  ASSERT_TRUE(close_sync_session(registry_, key));
  const auto until = std::chrono::steady_clock::now() + test::wait_deadline();
  // The loop gives up quietly at the deadline; the expectation after it decides.
  while (fsys::exists(database) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(fsys::exists(database));
  // SQLite's write-ahead log and shared-memory files must go together with the database.
  EXPECT_FALSE(fsys::exists(database.string() + "-wal"));
  EXPECT_FALSE(fsys::exists(database.string() + "-shm"));
}

}  // namespace
}  // namespace tx::sync_test
