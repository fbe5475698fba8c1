/*
 * Reads one page of a comparison's rows from the session's database. The show flags become a WHERE
 * clause with placeholders and the sort mode an ORDER BY; read_sync_page runs the filter once to
 * count and once to fetch, binding the same parameters in the same order. The rows are then taken
 * apart by column position, so the readers here and kSyncRowColumns must change together.
 */
#include "sync/sync_page.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "records/rfc3339.h"
#include "sync/sync_database.h"

namespace tx::sync {
namespace {

constexpr std::uint32_t kMaxPage = 512;

// Size, time and reparse columns that cannot be read count as 0.
std::int64_t lenient_integer(const platform::SqliteStatement& statement, int column) {
  const auto value = statement.integer(column);
  return value ? *value : 0;
}

// Reads the five columns of one side starting at `first`: directory flag, full path, size, time
// and reparse flag.
Result<SyncEntry> read_sync_entry(const platform::SqliteStatement& statement, int first,
                                  const std::string& rel, const std::string& name, bool row_is_dir,
                                  std::string side) {
  SyncEntry entry;
  entry.relative_path = rel;
  entry.name = name;
  entry.side = std::move(side);
  // Without a flag of its own the entry takes the row's.
  entry.is_dir = statement.is_null(first) ? row_is_dir : TX_TRY(statement.integer(first)) != 0;
  entry.full_path = TX_TRY(statement.text(first + 1));
  const std::int64_t size = lenient_integer(statement, first + 2);
  entry.size = size < 0 ? 0 : static_cast<std::uint64_t>(size);
  entry.modified = records::format_rfc3339_millis(lenient_integer(statement, first + 3));
  entry.is_reparse = lenient_integer(statement, first + 4) != 0;
  return entry;
}

Result<SyncRow> read_row_columns(const platform::SqliteStatement& statement) {
  SyncRow row;
  row.relative_path = TX_TRY(statement.text(0));
  row.id = row.relative_path;
  row.name = TX_TRY(statement.text(1));
  row.is_dir = TX_TRY(statement.integer(2)) != 0;
  // The path column decides whether a side exists; the flag before it may be NULL on a side that
  // does.
  if (!statement.is_null(4)) {
    row.left = TX_TRY(read_sync_entry(statement, 3, row.relative_path, row.name, row.is_dir, "left"));
  }
  if (!statement.is_null(9)) {
    row.right = TX_TRY(read_sync_entry(statement, 8, row.relative_path, row.name, row.is_dir, "right"));
  }
  row.state = TX_TRY(statement.text(13));
  row.action = TX_TRY(statement.text(14));
  row.reason = TX_TRY(statement.text(15));
  return row;
}

}  // namespace

// With only equal and special on, the clause is "WHERE state IN (?,?,?)" with "equal", "error" and
// "reparse". With no state on it is "WHERE 0", which matches nothing, since an empty choice must
// not show everything.
SyncRowFilter build_sync_row_filter(const SyncShowFlags& show) {
  SyncRowFilter filter;
  const std::pair<bool, std::string_view> states[] = {
      {show.equal, "equal"},         {show.different, "different"},     {show.unique_left, "unique-left"},
      {show.unique_right, "unique-right"}, {show.conflict, "type-conflict"}, {show.special, "error"},
      {show.special, "reparse"},
  };
  std::string marks;
  for (const auto& [on, word] : states) {
    if (!on) continue;
    marks += marks.empty() ? "?" : ",?";
    filter.params.emplace_back(word);
  }
  filter.clause = marks.empty() ? "WHERE 0" : fmt::format("WHERE state IN ({})", marks);
  if (show.marked) filter.clause += " AND action <> 'none'";
  return filter;
}

// Each order ends in id, so ties have a fixed order and pages cut by LIMIT and OFFSET neither
// repeat nor lose rows. An unknown mode sorts by name.
std::string_view sync_sort_order(std::string_view sort_mode) {
  if (sort_mode == "path") return "is_dir DESC, rel COLLATE NOCASE, id";
  if (sort_mode == "type") return "is_dir DESC, extension COLLATE NOCASE, name COLLATE NOCASE, id";
  if (sort_mode == "size") {
    // The larger side counts. SQLite's two-argument MAX is NULL if either value is, so a missing
    // side is made 0 first.
    return "is_dir DESC, MAX(COALESCE(left_size,0), COALESCE(right_size,0)) DESC, name COLLATE NOCASE, id";
  }
  return "is_dir DESC, name COLLATE NOCASE, rel COLLATE NOCASE, id";
}

Result<SyncRow> read_sync_row(const platform::SqliteStatement& statement) {
  return sync_db(read_row_columns(statement));
}

Result<SyncPage> read_sync_page(SyncSessionRegistry& registry, const SyncPageRequest& request) {
  const SessionPointer session = TX_TRY(registry.find(request.session_id, request.generation));
  SyncPage page{.session_id = session->id, .generation = session->generation};
  page.status = *session->status.lock();
  page.stats = *session->summary.lock();
  // Until the comparison is complete the caller gets only status and stats, without rows.
  if (!page.status.complete) return page;
  page.offset = request.offset;
  // A limit of 0 becomes 1, and 5000 becomes 512.
  const std::uint32_t limit = std::clamp<std::uint32_t>(request.limit, 1, kMaxPage);
  auto connection = TX_TRY(open_sync_database(session->database_path));
  const SyncRowFilter filter = build_sync_row_filter(SyncShowFlags{
      request.show_equal, request.show_different, request.show_unique_left, request.show_unique_right,
      request.show_conflict, request.show_special, request.show_marked});
  auto count = TX_TRY(sync_db(connection.prepare(fmt::format("SELECT COUNT(*) FROM rows {}", filter.clause))));
  for (std::size_t i = 0; i < filter.params.size(); ++i) count.bind(static_cast<int>(i + 1), filter.params[i]);
  if (TX_TRY(sync_db(count.step()))) {
    page.total = static_cast<std::uint64_t>(std::max<std::int64_t>(0, TX_TRY(sync_db(count.integer(0)))));
  }
  // When most rows pass the filter, walking the order's index and testing
  // each row beats fetching them by state and sorting them all (a deep page
  // of a million rows: seconds instead of tens of seconds); "+state" keeps
  // SQLite from taking the state index.
  const bool most_rows = page.total > 0 && page.total * 4 >= page.stats.total;
  // A quarter is enough: 250,000 matches among 1,000,000 rows qualify. The 11 is the length of
  // "WHERE state"; the placeholders after it stay untouched.
  const std::string clause = most_rows && filter.clause.starts_with("WHERE state")
                                 ? "WHERE +state" + filter.clause.substr(11)
                                 : filter.clause;
  auto rows = TX_TRY(sync_db(connection.prepare(fmt::format("SELECT {} FROM rows {} ORDER BY {} LIMIT ? OFFSET ?",
                                                            kSyncRowColumns, clause,
                                                            sync_sort_order(request.sort_mode)))));
  // Parameters count from 1: the filter's first, then limit and offset.
  int index = 1;
  for (const std::string& param : filter.params) rows.bind(index++, param);
  rows.bind(index, std::int64_t{limit});
  rows.bind(index + 1, sync_sql_integer(request.offset));
  while (TX_TRY(sync_db(rows.step()))) page.rows.push_back(TX_TRY(read_sync_row(rows)));
  // Checked after the reading, so a session cancelled meanwhile yields an error instead of the
  // page.
  TX_TRY(ensure_sync_not_cancelled(*session));
  return page;
}

}  // namespace tx::sync
