/*
 * Holds the schema of a session's work database and the ways to open it. create_sync_database runs
 * first, once per file, and lays down the tables; later users each open a connection of their own
 * with open_sync_database. The row indexes are kept apart from the creation script as separate
 * statements, so that a caller can run them later and pause between them. Failures are passed
 * through sync_db, which gives them their interface text.
 */
#include "sync/sync_database.h"

#include <array>
#include <utility>

namespace tx::sync {
namespace {

constexpr int kCreateBusyMs = 5000;
constexpr int kOpenBusyMs = 2000;

// The WAL mode is stored in the file and holds for later connections, while the other three
// settings last only for this one. A negative cache_size counts KiB: 32768 KiB is 32 MiB.
constexpr std::string_view kCreationScript = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA synchronous=OFF;
PRAGMA temp_store=FILE;
PRAGMA cache_size=-32768;
CREATE TABLE rows (
  id TEXT PRIMARY KEY,
  rel TEXT NOT NULL,
  name TEXT NOT NULL,
  extension TEXT NOT NULL DEFAULT '',
  is_dir INTEGER NOT NULL,
  left_is_dir INTEGER,
  left_path TEXT,
  left_size INTEGER,
  left_modified INTEGER,
  left_reparse INTEGER,
  left_kind TEXT,
  left_reparse_tag INTEGER,
  left_link_target TEXT,
  left_error TEXT,
  right_is_dir INTEGER,
  right_path TEXT,
  right_size INTEGER,
  right_modified INTEGER,
  right_reparse INTEGER,
  right_kind TEXT,
  right_reparse_tag INTEGER,
  right_link_target TEXT,
  right_error TEXT,
  state TEXT NOT NULL DEFAULT 'pending',
  action TEXT NOT NULL DEFAULT 'none',
  reason TEXT NOT NULL DEFAULT ''
);
CREATE TABLE execution_plan (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  row_id TEXT NOT NULL,
  action TEXT NOT NULL,
  source TEXT NOT NULL,
  destination TEXT,
  size INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'pending',
  error TEXT
);
CREATE INDEX execution_plan_status ON execution_plan(status, seq);
CREATE TABLE compared_folders (
  side INTEGER NOT NULL,
  rel TEXT NOT NULL,
  device INTEGER NOT NULL,
  inode INTEGER NOT NULL,
  PRIMARY KEY (side, rel)
) WITHOUT ROWID;
)sql";

}  // namespace

std::span<const std::string_view> sync_row_index_statements() {
  // Static storage keeps the returned span valid after the function ends. IF NOT EXISTS lets the
  // list be run again over indexes already built.
  static constexpr std::array<std::string_view, 7> kStatements = {
      "CREATE INDEX IF NOT EXISTS rows_state ON rows(state)",
      "CREATE INDEX IF NOT EXISTS rows_action ON rows(action)",
      "CREATE INDEX IF NOT EXISTS rows_name ON rows(is_dir DESC, name COLLATE NOCASE, rel COLLATE NOCASE, id)",
      "CREATE INDEX IF NOT EXISTS rows_size ON rows(is_dir DESC, left_size, right_size)",
      "CREATE INDEX IF NOT EXISTS rows_path_order ON rows(is_dir DESC, rel COLLATE NOCASE, id)",
      "CREATE INDEX IF NOT EXISTS rows_type_order ON rows(is_dir DESC, extension COLLATE NOCASE, "
      "name COLLATE NOCASE, id)",
      "CREATE INDEX IF NOT EXISTS rows_size_order ON rows(is_dir DESC, "
      "MAX(COALESCE(left_size,0), COALESCE(right_size,0)) DESC, name COLLATE NOCASE, id)"};
  return kStatements;
}

// Stops at the first failure and keeps the indexes built so far; another run skips those.
Result<void> create_sync_row_indexes(platform::SqliteConnection& connection) {
  for (const std::string_view statement : sync_row_index_statements()) {
    TX_TRY(sync_db(connection.execute(statement)));
  }
  return {};
}

Result<void> create_sync_database(const std::filesystem::path& path) {
  auto connection = TX_TRY(sync_db(
      platform::SqliteConnection::open(path.string(), platform::SqliteAccess::ReadWriteCreate, kCreateBusyMs)));
  return sync_db(connection.execute(kCreationScript));
}

Result<platform::SqliteConnection> open_sync_database(const std::filesystem::path& path) {
  auto connection = TX_TRY(sync_db(
      platform::SqliteConnection::open(path.string(), platform::SqliteAccess::ReadWriteCreate, kOpenBusyMs)));
  // Repeated on every open because SQLite keeps these settings per connection. No tables are made
  // here, so the path must be one that create_sync_database has prepared.
  TX_TRY(sync_db(connection.execute("PRAGMA synchronous=OFF; PRAGMA temp_store=FILE; PRAGMA cache_size=-32768;")));
  return connection;
}

Result<void> run_cached_statement(platform::SqliteStatement& statement) {
  auto ran = statement.run();
  // The result is already held in `ran`, so the reset does not lose the error that is translated
  // next.
  if (!ran) statement.reset();
  return sync_db(std::move(ran));
}

}  // namespace tx::sync
