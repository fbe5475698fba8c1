/*
 * Changes and totals the actions stored in the `rows` table of a comparison session's database.
 * Each command goes through `gate_session`, which finds the session, takes its action gate and
 * opens a connection. The setters then write actions and end in `refresh_marked_summary`, which
 * recounts the marked rows and updates the summary kept in the session. Picked ids and ranges
 * share `update_row_actions` and its rule for each row, while a preset is a single UPDATE. The
 * session's cancelled flag is tested along the way so that a long command can stop early.
 */
#include "sync/sync_actions.h"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "sync/sync_database.h"
#include "sync/sync_page.h"

namespace tx::sync {
namespace {

// Limits the ids of one request only; the batches of a range go straight to `update_row_actions`
// and may be larger.
constexpr std::size_t kMaxIdsPerUpdate = 512;
// Rows per transaction when a range is worked off.
constexpr std::int64_t kRangeBatch = 2048;

// The same names are spelled out in `kActionRule`, in the presets and in `read_sync_action_stats`.
// A name added only here would pass validation and be stored, but would be missing from the
// totals.
constexpr std::array<std::string_view, 6> kActions = {
    "none", "copy-left-to-right", "copy-right-to-left", "delete-left", "delete-right", "delete-both"};

// The branches are tried in order and the first match wins, so folders and the three listed states
// get 'none' before the sides are looked at. An unsuited action clears the row instead of keeping
// its old mark: 'delete-both' on an item that only the left side has stores 'none'.
constexpr std::string_view kActionRule =
    "UPDATE rows SET action = CASE WHEN ?='none' THEN 'none' WHEN is_dir<>0 OR state IN "
    "('type-conflict','error','reparse') THEN 'none' WHEN ? IN ('copy-left-to-right','delete-left') AND "
    "left_path IS NULL THEN 'none' WHEN ? IN ('copy-right-to-left','delete-right') AND right_path IS NULL "
    "THEN 'none' WHEN ?='delete-both' AND (left_path IS NULL OR right_path IS NULL) THEN 'none' ELSE ? END "
    "WHERE id = ?";

Error action_text(std::string text) { return Error::with_text(ErrorKind::Other, std::move(text)); }

// Stores the ids of the range in a temporary table before any action changes. From then on an
// update cannot move rows into or out of the range, even if the filter depends on what is being
// changed.
Result<void> fill_selected_ids(platform::SqliteConnection& connection, const SetSyncActionRangeRequest& request,
                               const SyncSession& session) {
  // Filled by position with seven values of one type, so the order must match the members of
  // `SyncShowFlags`; a swap would compile.
  const SyncRowFilter filter = build_sync_row_filter(SyncShowFlags{
      request.show_equal, request.show_different, request.show_unique_left, request.show_unique_right,
      request.show_conflict, request.show_special, request.show_marked});
  const std::uint64_t first = std::min(request.start_offset, request.end_offset);
  const std::uint64_t last = std::max(request.start_offset, request.end_offset);
  // Both ends count, so offsets 3 and 7 give 7 - 3 + 1 = 5 rows. For the full 64-bit span the
  // added 1 would wrap to 0 and select nothing, so it is left off there.
  const std::uint64_t count = last - first == std::numeric_limits<std::uint64_t>::max() ? last - first
                                                                                         : last - first + 1;
  connection.interrupt_when_set(&session.cancelled, kSyncInterruptPeriod);
  TX_TRY(ensure_sync_not_cancelled(session));
  // A temporary table belongs to this connection alone. WITHOUT ROWID keeps the ids in key order,
  // which the batch query of `apply_sync_action_range` reads along.
  TX_TRY(sync_db(connection.execute(
      "DROP TABLE IF EXISTS temp.selected_sync_ids; CREATE TEMP TABLE selected_sync_ids(id TEXT PRIMARY KEY) "
      "WITHOUT ROWID;")));
  auto insert = TX_TRY(sync_db(connection.prepare(
      fmt::format("INSERT INTO selected_sync_ids(id) SELECT id FROM rows {} ORDER BY {} LIMIT ? OFFSET ?",
                  filter.clause, sync_sort_order(request.sort_mode)))));
  // SQLite numbers parameters from 1, and those of the filter come first because its clause
  // precedes LIMIT. With two filter values, LIMIT is parameter 3 and OFFSET is 4.
  int index = 1;
  for (const std::string& param : filter.params) insert.bind(index++, param);
  insert.bind(index, sync_sql_integer(count));
  insert.bind(index + 1, sync_sql_integer(first));
  if (auto filled = insert.run(); !filled) {
    // An interrupted insert fails as well, so cancellation is tested first; otherwise it would be
    // reported as a database error.
    TX_TRY(ensure_sync_not_cancelled(session));
    return fail(sync_database_error(filled.error()));
  }
  return {};
}

// A session found, its action gate held and a connection of its own open,
// for one action command's whole run; the connection closes before the gate
// is let go.
struct GatedSession {
  // Declared first and so destroyed last: the gate is taken from this session, and the connection
  // may hold the address of its cancelled flag.
  SessionPointer session;
  ActionGateLock gate;
  platform::SqliteConnection connection;
};

// The database is opened only once the gate is held. When a step fails, the early return destroys
// what was gathered so far, in the same order as after a full run.
Result<GatedSession> gate_session(SyncSessionRegistry& registry, const std::string& session_id,
                                  std::uint64_t generation) {
  GatedSession gated;
  gated.session = TX_TRY(registry.find(session_id, generation));
  gated.gate = take_action_gate(*gated.session);
  gated.connection = TX_TRY(open_sync_database(gated.session->database_path));
  return gated;
}

}  // namespace

// Compares whole names exactly, so different letter case fails. 'none' is valid and clears a mark.
Result<void> validate_sync_action(std::string_view action) {
  if (std::find(kActions.begin(), kActions.end(), action) == kActions.end()) {
    return fail(action_text("Invalid sync action"));
  }
  return {};
}

// Applies the action to all ids in one transaction that is committed after the last one; a
// cancelled run returns before the commit. Repeated ids only write the same value again.
Result<void> update_row_actions(platform::SqliteConnection& connection, std::span<const std::string> ids,
                                const std::string& action, const std::atomic<bool>& cancelled) {
  auto transaction = TX_TRY(sync_db(platform::SqliteTransaction::begin(connection, "BEGIN DEFERRED")));
  auto statement = TX_TRY(sync_db(connection.prepare(kActionRule)));
  const auto stop = [] { return fail(action_text("Sync session was cancelled")); };
  for (const std::string& id : ids) {
    if (cancelled.load()) return stop();
    statement.reset();
    // Four tests and the ELSE value of `kActionRule` each have a placeholder for the action; the
    // sixth is the row id.
    for (int param = 1; param <= 5; ++param) statement.bind(param, action);
    statement.bind(6, id);
    TX_TRY(sync_db(statement.run()));
  }
  if (cancelled.load()) return stop();
  statement = {};
  return sync_db(transaction.commit());
}

// Counts before taking the lock, so that readers of the summary do not wait for the query. The
// returned copy is made while the lock is still held.
Result<SyncSummary> refresh_marked_summary(platform::SqliteConnection& connection, SyncSession& session) {
  auto count = TX_TRY(sync_db(connection.prepare("SELECT COUNT(*) FROM rows WHERE action<>'none'")));
  std::int64_t marked = 0;
  if (TX_TRY(sync_db(count.step()))) marked = TX_TRY(sync_db(count.integer(0)));
  auto summary = session.summary.lock();
  summary->marked = marked < 0 ? 0 : static_cast<std::uint64_t>(marked);
  return *summary;
}

// The action and the number of ids are checked before the gate is taken, so a malformed request
// does not wait for a running command.
Result<SyncSummary> apply_sync_actions(SyncSessionRegistry& registry, const SetSyncActionsRequest& request) {
  TX_TRY(validate_sync_action(request.action));
  if (request.ids.size() > kMaxIdsPerUpdate) return fail(action_text("Too many rows in one action update"));
  auto [session, gate, connection] = TX_TRY(gate_session(registry, request.session_id, request.generation));
  TX_TRY(update_row_actions(connection, request.ids, request.action, session->cancelled));
  return refresh_marked_summary(connection, *session);
}

// Each batch is its own transaction, so batches committed before a cancellation stay. A range of
// 5000 rows runs as 2048, 2048 and 904, and a fourth, empty read ends the loop.
Result<SyncSummary> apply_sync_action_range(SyncSessionRegistry& registry,
                                            const SetSyncActionRangeRequest& request,
                                            const RangeBatchObserver& observe) {
  TX_TRY(validate_sync_action(request.action));
  auto [session, gate, connection] = TX_TRY(gate_session(registry, request.session_id, request.generation));
  TX_TRY(fill_selected_ids(connection, request, *session));
  // By key, not by position: each batch starts after the last id done.
  auto next = TX_TRY(sync_db(connection.prepare("SELECT id FROM selected_sync_ids WHERE id > ? ORDER BY id LIMIT ?")));
  std::string cursor;
  std::vector<std::string> batch;
  for (std::size_t number = 0;; ++number) {
    TX_TRY(ensure_sync_not_cancelled(*session));
    batch.clear();
    next.reset();
    next.bind(1, cursor).bind(2, kRangeBatch);
    while (TX_TRY(sync_db(next.step()))) batch.push_back(TX_TRY(sync_db(next.text(0))));
    // Ends the read before `update_row_actions` begins a transaction on the same connection.
    next.reset();
    if (batch.empty()) break;
    cursor = batch.back();
    // Called before the batch is written, with batch numbers starting at 0.
    if (observe) observe(number, batch.size());
    TX_TRY(update_row_actions(connection, batch, request.action, session->cancelled));
  }
  // Released first, because SQLite refuses to drop a table that a statement is still reading.
  next = {};
  TX_TRY(sync_db(connection.execute("DROP TABLE selected_sync_ids")));
  return refresh_marked_summary(connection, *session);
}

// Picks one of three fixed SQL expressions, so the preset's text itself never becomes part of the
// statement. With "left-to-right" a 'unique-left' or 'different' file is marked for copying, and a
// 'unique-right' one gets 'none'; no preset marks a deletion.
Result<SyncSummary> apply_sync_action_preset(SyncSessionRegistry& registry,
                                             const SetSyncActionPresetRequest& request) {
  auto [session, gate, connection] = TX_TRY(gate_session(registry, request.session_id, request.generation));
  TX_TRY(ensure_sync_not_cancelled(*session));
  std::string_view expression;
  if (request.preset == "none") {
    expression = "'none'";
  } else if (request.preset == "left-to-right") {
    expression = "CASE WHEN is_dir=0 AND left_path IS NOT NULL AND state IN ('unique-left','different') "
                 "THEN 'copy-left-to-right' ELSE 'none' END";
  } else if (request.preset == "right-to-left") {
    expression = "CASE WHEN is_dir=0 AND right_path IS NOT NULL AND state IN ('unique-right','different') "
                 "THEN 'copy-right-to-left' ELSE 'none' END";
  } else {
    return fail(action_text("Unsupported Sync action preset"));
  }
  connection.interrupt_when_set(&session->cancelled, kSyncInterruptPeriod);
  TX_TRY(sync_db(connection.execute(fmt::format("UPDATE rows SET action={}", expression))));
  TX_TRY(ensure_sync_not_cancelled(*session));
  return refresh_marked_summary(connection, *session);
}

// Groups the marked rows by action and adds up the bytes each action touches: the source side for
// a copy, the removed side for a deletion. An unknown size counts as 0.
Result<SyncActionStats> read_sync_action_stats(SyncSessionRegistry& registry,
                                               const SyncActionStatsRequest& request) {
  auto [session, gate, connection] = TX_TRY(gate_session(registry, request.session_id, request.generation));
  SyncActionStats stats;
  auto statement = TX_TRY(sync_db(connection.prepare(
      "SELECT action, COUNT(*), SUM(CASE WHEN action IN ('copy-left-to-right','delete-left') THEN "
      "COALESCE(left_size,0) WHEN action IN ('copy-right-to-left','delete-right') THEN COALESCE(right_size,0) "
      "WHEN action = 'delete-both' THEN COALESCE(left_size,0)+COALESCE(right_size,0) ELSE 0 END) FROM rows "
      "WHERE action <> 'none' GROUP BY action")));
  // A negative number cast to unsigned would turn into a huge total, -1 into 18446744073709551615,
  // so it is reported as corrupt data instead.
  const auto negative = [] {
    return fail(Error::with_text(ErrorKind::Corrupt, "Sync database error: negative count or size"));
  };
  while (TX_TRY(sync_db(statement.step()))) {
    const std::string action = TX_TRY(sync_db(statement.text(0)));
    const std::int64_t count = TX_TRY(sync_db(statement.integer(1)));
    const std::int64_t size = statement.is_null(2) ? 0 : TX_TRY(sync_db(statement.integer(2)));
    if (count < 0 || size < 0) return negative();
    // An action name outside these five finds no bucket, and its rows are left out of the reply
    // without an error.
    SyncActionTotal* bucket = action == "copy-left-to-right"   ? &stats.copy_left_to_right
                              : action == "copy-right-to-left" ? &stats.copy_right_to_left
                              : action == "delete-left"        ? &stats.delete_left
                              : action == "delete-right"       ? &stats.delete_right
                              : action == "delete-both"        ? &stats.delete_both
                                                               : nullptr;
    if (bucket != nullptr) *bucket = {static_cast<std::uint64_t>(count), static_cast<std::uint64_t>(size)};
  }
  TX_TRY(ensure_sync_not_cancelled(*session));
  return stats;
}

}  // namespace tx::sync
