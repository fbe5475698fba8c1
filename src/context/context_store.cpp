#include "context/context_store.h"

#include <system_error>

namespace tx::context {
namespace {

constexpr int kBusyTimeoutMs = 2000;

constexpr std::string_view kSchema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA secure_delete=ON;"
    "CREATE TABLE IF NOT EXISTS context_events ("
    "id INTEGER PRIMARY KEY,"
    "profile TEXT NOT NULL,"
    "context_path TEXT NOT NULL,"
    "action TEXT NOT NULL,"
    "target_path TEXT NOT NULL,"
    "occurred_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS context_counts ("
    "profile TEXT NOT NULL,"
    "context_path TEXT NOT NULL,"
    "action TEXT NOT NULL,"
    "target_path TEXT NOT NULL,"
    "target_display TEXT NOT NULL DEFAULT '',"
    "uses INTEGER NOT NULL,"
    "last_used INTEGER NOT NULL,"
    "PRIMARY KEY(profile, context_path, action, target_path));"
    "CREATE INDEX IF NOT EXISTS context_counts_lookup "
    "ON context_counts(profile, context_path, uses DESC, last_used DESC);";

Result<bool> has_display_column(platform::SqliteConnection& db) {
  auto columns = TX_TRY(db.prepare("PRAGMA table_info(context_counts)"));
  while (TX_TRY(columns.step())) {
    // A row that cannot be read is passed over.
    if (auto name = columns.text(1); name && *name == "target_display") return true;
  }
  return false;
}

}  // namespace

std::filesystem::path context_store_path(const std::filesystem::path& config_dir) {
  return config_dir / kContextStoreFileName;
}

Result<platform::SqliteConnection> open_context_store(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return fail_errno(error.value(), path.parent_path().string());
  }
  auto db = TX_TRY(platform::SqliteConnection::open(path.string(),
                                                     platform::SqliteAccess::ReadWriteCreate,
                                                     kBusyTimeoutMs));
  TX_TRY(db.execute(kSchema));
  // The connection is dropped before the command answers, and its closing
  // checkpoints the log into the file with both flushed: a commit's own
  // flush of the log would only be a third one.
  TX_TRY(db.execute("PRAGMA synchronous=NORMAL"));
  if (!TX_TRY(has_display_column(db))) {
    TX_TRY(db.execute(
        "ALTER TABLE context_counts ADD COLUMN target_display TEXT NOT NULL DEFAULT ''"));
  }
  return db;
}

}  // namespace tx::context
