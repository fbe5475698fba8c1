/*
 * Fills `execution_plan` from the compared rows: file rows that have an action are read in batches
 * along the id key, and those whose action was chosen become one or two insertions each. Reading
 * and writing use two connections to the session's database that take turns, with a batch held in
 * memory between them. The set the build filters by is what the parser of action words yields.
 * Copies get a destination joined from the other side's root and the row's `rel`; deletions get
 * none.
 */
#include "sync/sync_plan.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "sync/sync_database.h"

namespace tx::sync {
namespace {

constexpr std::int64_t kPlanReadBatch = 2048;

// "none" passes the parser, but `read_plan_sources` leaves such rows out, so a request for "none"
// alone is accepted and ends in an empty plan.
constexpr std::array<std::string_view, 6> kActionWords = {
    "none", "copy-left-to-right", "copy-right-to-left", "delete-left", "delete-right", "delete-both"};

struct PlanSourceRow {
  std::string id;
  std::string rel;
  std::string action;
  std::optional<std::string> left_path;
  std::optional<std::string> right_path;
  std::int64_t left_size = 0;
  std::int64_t right_size = 0;
};

// Each call seeks past the last id seen instead of skipping rows by an offset, so late batches
// cost no more than early ones. A size that is NULL arrives as 0, while a NULL path stays an empty
// optional; `insert_plan_rows` relies on that to tell which sides exist.
Result<std::vector<PlanSourceRow>> read_plan_sources(platform::SqliteConnection& reader,
                                                     const std::string& cursor) {
  // "+is_dir" keeps the planner off the indexes that lead with is_dir:
  // through one of them every batch read and sorted all file rows to keep
  // 2048, where the key's own index walks straight from the cursor.
  auto statement = TX_TRY(sync_db(reader.prepare(
      "SELECT id,rel,action,left_path,right_path,COALESCE(left_size,0),COALESCE(right_size,0) FROM rows "
      "WHERE +is_dir=0 AND action<>'none' AND id>? ORDER BY id LIMIT ?")));
  statement.bind(1, cursor).bind(2, kPlanReadBatch);
  std::vector<PlanSourceRow> batch;
  while (TX_TRY(sync_db(statement.step()))) {
    batch.push_back({.id = TX_TRY(sync_db(statement.text(0))),
                     .rel = TX_TRY(sync_db(statement.text(1))),
                     .action = TX_TRY(sync_db(statement.text(2))),
                     .left_path = TX_TRY(sync_db(statement.optional_text(3))),
                     .right_path = TX_TRY(sync_db(statement.optional_text(4))),
                     .left_size = TX_TRY(sync_db(statement.integer(5))),
                     .right_size = TX_TRY(sync_db(statement.integer(6)))});
  }
  return batch;
}

// `source` refers into the row being planned, so an item must not outlive that row; here each
// lives for a single call.
struct PlanInsert {
  std::string_view action;
  const std::string& source;
  std::optional<std::string> destination;
  std::int64_t size;
};

Result<void> insert_plan_row(platform::SqliteStatement& insert, const PlanSourceRow& row, const PlanInsert& item) {
  // One prepared statement serves the whole batch, and SQLite refuses new bindings on a statement
  // that has run until it is reset.
  insert.reset();
  insert.bind(1, row.id).bind(2, item.action).bind(3, item.source).bind(4, item.destination).bind(5, item.size);
  return sync_db(insert.run());
}

Result<void> insert_plan_rows(platform::SqliteStatement& insert, const PlanSourceRow& row,
                              const SyncSession& session) {
  if (row.action == "copy-left-to-right") {
    if (!row.left_path) return {};
    return insert_plan_row(insert, row, {row.action, *row.left_path,
                                         sync_destination_path(session.right_root, row.rel), row.left_size});
  }
  if (row.action == "copy-right-to-left") {
    if (!row.right_path) return {};
    return insert_plan_row(insert, row, {row.action, *row.right_path,
                                         sync_destination_path(session.left_root, row.rel), row.right_size});
  }
  // A "delete-both" row becomes two plan rows under the same `row_id`, left before right, each
  // with a one-sided action and its own side's size. A side without a path is skipped, so such a
  // row may also give one insertion or none.
  const bool left = row.action == "delete-left" || row.action == "delete-both";
  const bool right = row.action == "delete-right" || row.action == "delete-both";
  if (left && row.left_path) {
    TX_TRY(insert_plan_row(insert, row, {"delete-left", *row.left_path, std::nullopt, row.left_size}));
  }
  if (right && row.right_path) {
    TX_TRY(insert_plan_row(insert, row, {"delete-right", *row.right_path, std::nullopt, row.right_size}));
  }
  return {};
}

}  // namespace

Result<IncludedActions> parse_include_actions(std::span<const std::string> actions) {
  const auto refuse = [] {
    return fail(Error::with_text(ErrorKind::Invalid, "Select at least one valid Sync action"));
  };
  IncludedActions included(actions.begin(), actions.end());
  if (included.empty()) return refuse();
  for (const std::string& action : included) {
    if (std::find(kActionWords.begin(), kActionWords.end(), action) == kActionWords.end()) return refuse();
  }
  return included;
}

// "/b" and "x/y.txt" give "/b/x/y.txt"; the root "/" gives "/x/y.txt", with no doubled slash.
std::string sync_destination_path(std::string_view root, std::string_view rel) {
  std::string joined(root);
  if (!joined.ends_with('/')) joined += '/';
  joined += rel;
  return joined;
}

Result<void> build_execution_plan(const SyncSession& session, const IncludedActions& included) {
  auto writer = TX_TRY(open_sync_database(session.database_path));
  TX_TRY(sync_db(writer.execute("DELETE FROM execution_plan")));
  auto reader = TX_TRY(open_sync_database(session.database_path));
  std::string cursor;
  for (;;) {
    // Read whole before writing: the two connections never hold statements
    // on the database at once.
    const std::vector<PlanSourceRow> batch = TX_TRY(read_plan_sources(reader, cursor));
    if (batch.empty()) return {};
    // The cursor follows the last row read, not the last one included, so a batch without any
    // chosen action still moves on. With 5000 candidate rows the reads give 2048, 2048, 904 and
    // then nothing, which ends the loop.
    cursor = batch.back().id;
    auto transaction = TX_TRY(sync_db(platform::SqliteTransaction::begin(writer, "BEGIN DEFERRED")));
    auto insert = TX_TRY(sync_db(
        writer.prepare("INSERT INTO execution_plan(row_id,action,source,destination,size) VALUES(?,?,?,?,?)")));
    for (const PlanSourceRow& row : batch) {
      // The test is on the compared row's own action: with only "delete-both" chosen, its
      // "delete-left" and "delete-right" halves are still planned.
      if (!included.contains(row.action)) continue;
      TX_TRY(insert_plan_rows(insert, row, session));
    }
    // The statement is let go before the commit, so nothing of this batch is still open on the
    // writer when the next read starts.
    insert = {};
    TX_TRY(sync_db(transaction.commit()));
  }
}

}  // namespace tx::sync
