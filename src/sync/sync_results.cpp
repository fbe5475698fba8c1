/*
 * Answers two questions about an execution from the session's database: which compared rows it
 * would act on, and how the planned actions stand. The first is read from `rows` by an id cursor,
 * the second from `execution_plan` by offset in `seq` order. Both find the session by id and
 * generation first, open a connection of their own for the call and share the same bounds on the
 * page size. Only the first holds the action gate and ends with a check for cancellation.
 */
#include "sync/sync_results.h"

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

constexpr std::uint32_t kMostRowsPerRead = 256;

constexpr std::array<std::string_view, 5> kPlannedActions = {"copy-left-to-right", "copy-right-to-left",
                                                             "delete-left", "delete-right", "delete-both"};

// A limit of 0 still reads one row, and 1000 is cut to 256.
std::uint32_t effective_limit(std::uint32_t limit) { return std::clamp<std::uint32_t>(limit, 1, kMostRowsPerRead); }

// Three gives "?,?,?". The action words are bound to these marks and never become part of the SQL
// text.
std::string placeholders(std::size_t count) {
  std::string list;
  for (std::size_t i = 0; i < count; ++i) list += i == 0 ? "?" : ",?";
  return list;
}

}  // namespace

Result<SyncExecutionBatch> read_sync_execution_batch(SyncSessionRegistry& registry,
                                                     const SyncExecutionBatchRequest& request) {
  const SessionPointer session = TX_TRY(registry.find(request.session_id, request.generation));
  // Held until the function returns, so the count and the rows are read under the same gate.
  const ActionGateLock gate = take_action_gate(*session);
  SyncExecutionBatch batch{.session_id = session->id, .generation = session->generation};
  // Words that name no action are dropped, repeats kept (they match alike).
  std::vector<std::string> kept;
  for (const std::string& action : request.include_actions) {
    if (std::find(kPlannedActions.begin(), kPlannedActions.end(), action) != kPlannedActions.end()) {
      kept.push_back(action);
    }
  }
  // Without this return the list would be empty and the query would select nothing; the database
  // is not even opened.
  if (kept.empty()) return batch;
  auto connection = TX_TRY(open_sync_database(session->database_path));
  const std::string list = placeholders(kept.size());
  // "+is_dir": through an index that leads with is_dir, each batch read and
  // sorted every file row; the action's index reads only the marked ones.
  if (!request.after_id) {
    // Counted only for the first batch, the one asked for without a cursor; later batches leave
    // `total` as constructed, so the caller has to keep the first figure.
    auto count = TX_TRY(sync_db(
        connection.prepare(fmt::format("SELECT COUNT(*) FROM rows WHERE action IN ({}) AND +is_dir=0", list))));
    for (std::size_t i = 0; i < kept.size(); ++i) count.bind(static_cast<int>(i + 1), kept[i]);
    if (TX_TRY(sync_db(count.step()))) batch.total = static_cast<std::uint64_t>(std::max<std::int64_t>(
                                          0, TX_TRY(sync_db(count.integer(0)))));
  }
  auto rows = TX_TRY(sync_db(connection.prepare(fmt::format(
      "SELECT {} FROM rows WHERE action IN ({}) AND +is_dir=0 AND id > ? ORDER BY id LIMIT ?", kSyncRowColumns,
      list))));
  // SQLite numbers parameters from 1: with two actions kept they take 1 and 2, the cursor 3 and
  // the limit 4.
  int index = 1;
  for (const std::string& action : kept) rows.bind(index++, action);
  rows.bind(index++, request.after_id.value_or(""));
  // Bound as text; SQLite converts a LIMIT value to an integer when that loses nothing.
  rows.bind(index, fmt::format("{}", effective_limit(request.limit)));
  std::vector<SyncRow> read;
  while (TX_TRY(sync_db(rows.step()))) read.push_back(TX_TRY(read_sync_row(rows)));
  // Checked after the reading, so a cancel that arrives meanwhile turns the answer into an error
  // instead of a batch.
  TX_TRY(ensure_sync_not_cancelled(*session));
  // Set even when this batch was the last one; the caller learns of the end from a batch without
  // rows, which carries no new cursor.
  if (!read.empty()) batch.next_cursor = read.back().id;
  batch.rows = std::move(read);
  return batch;
}

Result<SyncExecutionResultsPage> read_sync_execution_results(SyncSessionRegistry& registry,
                                                             const SyncExecutionResultsRequest& request) {
  const SessionPointer session = TX_TRY(registry.find(request.session_id, request.generation));
  auto connection = TX_TRY(open_sync_database(session->database_path));
  const std::string_view filter = request.incomplete_only ? "WHERE status<>'completed'" : "";
  SyncExecutionResultsPage page;
  // `total` counts what the filter keeps, whatever the limit and offset, so it gives the length of
  // the whole list being paged.
  auto count = TX_TRY(sync_db(connection.prepare(fmt::format("SELECT COUNT(*) FROM execution_plan {}", filter))));
  if (TX_TRY(sync_db(count.step()))) {
    page.total = static_cast<std::uint64_t>(std::max<std::int64_t>(0, TX_TRY(sync_db(count.integer(0)))));
  }
  // SQLite binds signed 64-bit integers. A larger offset would turn negative in the cast below,
  // and SQLite treats a negative OFFSET as zero, so the first page would come back in place of an
  // error.
  if (request.offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail(sync_database_error(Error::with_text(ErrorKind::Invalid, "offset out of range")));
  }
  auto rows = TX_TRY(sync_db(connection.prepare(fmt::format(
      "SELECT seq,action,source,destination,status,error FROM execution_plan {} ORDER BY seq LIMIT ? OFFSET ?",
      filter))));
  rows.bind(1, std::int64_t{effective_limit(request.limit)});
  rows.bind(2, static_cast<std::int64_t>(request.offset));
  while (TX_TRY(sync_db(rows.step()))) {
    page.rows.push_back({.seq = static_cast<std::uint64_t>(std::max<std::int64_t>(0, TX_TRY(sync_db(rows.integer(0))))),
                         .action = TX_TRY(sync_db(rows.text(1))),
                         .source = TX_TRY(sync_db(rows.text(2))),
                         .destination = TX_TRY(sync_db(rows.optional_text(3))),
                         .status = TX_TRY(sync_db(rows.text(4))),
                         .error = TX_TRY(sync_db(rows.optional_text(5)))});
  }
  return page;
}

}  // namespace tx::sync
