// The work database of a comparison session: every compared item (`rows`)
// and, later, the execution plan, in a SQLite file of the session's own in
// the registry's work folder.
//
// It is scratch, made afresh for each session and deleted with it, so no
// connection pays for durability: every one runs with synchronous=OFF (a
// lost file after a crash is a comparison to run again). Write-ahead
// logging lets pages and action commands read while the comparison writes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <string_view>

#include "base/error.h"
#include "platform/sqlite_database.h"

namespace tx::sync {

// Creates the file, runs the creation script (write-ahead logging, the tables
// and the plan's index) and closes the connection. "Sync database error: {}".
// Beside the compared rows and the plan, `compared_folders` keeps the
// identity of every folder the scans listed (compared_folders.h).
//
// The four indexes of `rows` serve pages and action counts, which come only
// once a comparison is complete; kept up to date row by row through both
// scans and the classification's update of every row they cost more than
// the scans themselves, so the comparison thread builds them once, after its
// final event, giving way to any action command (sync_comparison.cpp).
Result<void> create_sync_database(const std::filesystem::path& path);
// The indexes of `rows`: state, action, name order and size columns, and
// one for each of the other three page orders. Each order's index ends with
// `id`, as the order does, so a deep page is read from it without sorting a
// million rows. One statement each, so a builder can give way between them.
std::span<const std::string_view> sync_row_index_statements();
// Builds them all in turn.
Result<void> create_sync_row_indexes(platform::SqliteConnection& connection);

// One user's connection: busy timeout 2 s, temporary storage in files, a
// 32 MiB page cache. "Sync database error: {}".
Result<platform::SqliteConnection> open_sync_database(const std::filesystem::path& path);

// Statements that run long look at the session's cancel flag this often
// (virtual-machine instructions).
inline constexpr int kSyncInterruptPeriod = 10000;

// LIMIT and OFFSET operands: SQLite integers are signed.
inline std::int64_t sync_sql_integer(std::uint64_t value) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

// Runs a cached statement as bound; a failure leaves it reset, as the
// cache must hand it out, and answers "Sync database error: {}".
Result<void> run_cached_statement(platform::SqliteStatement& statement);

// A failed database call of a sync body as its interface text.
template <class T>
Result<T> sync_db(Result<T> result);

}  // namespace tx::sync

#include "sync/sync_session.h"

template <class T>
tx::Result<T> tx::sync::sync_db(Result<T> result) {
  if (!result) return fail(sync_database_error(result.error()));
  return result;
}
