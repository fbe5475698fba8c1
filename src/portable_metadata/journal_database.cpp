/*
 * Opens the SQLite journal, brings its tables up to date and turns rows into records. Opening runs
 * the schema script first and the column migration after it, so the readers can rely on
 * `file_outcome` being there. The single-row readers prepare a statement for one use, while reads
 * repeated per item or per operation take cached statements that a guard resets. The recovery
 * listing joins these parts: it parses the stored texts of an operation and adds its backup rows.
 */
#include "portable_metadata/journal_database.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "platform/durable_write.h"

namespace tx::portable_metadata {

namespace {

// Serves twice: as SQLite's own busy wait on the connection and as the limit of the retry loop
// around the schema script.
constexpr int kJournalBusyTimeoutMs = 5000;

// IF NOT EXISTS lets the script run on each open and again after a busy answer. It also leaves an
// older `operations` table as it is, which is why the added column needs its own migration. With
// write-ahead logging, synchronous=FULL syncs the log at each commit, so a committed receipt
// outlasts a power loss.
constexpr std::string_view kJournalSchema =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE IF NOT EXISTS operations (id TEXT PRIMARY "
    "KEY, created_at TEXT NOT NULL, snapshot TEXT NOT NULL, file_outcome TEXT); CREATE TABLE IF NOT EXISTS "
    "root_backups (operation_id TEXT NOT NULL, root_path TEXT NOT NULL, backup_path TEXT NOT NULL, PRIMARY "
    "KEY(operation_id,root_path))";

// The first switch of a new file to write-ahead logging needs it alone, and
// SQLite answers busy at once (without its busy wait) while another process
// opens it; the script is run again within the same 5 s.
Result<void> apply_journal_schema(platform::SqliteConnection& journal) {
  // A steady clock keeps changes of the system time from stretching or cutting the wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kJournalBusyTimeoutMs);
  for (;;) {
    auto applied = journal.execute(kJournalSchema);
    // The deadline is tested after the attempt, so the script runs at least once. An error other
    // than Busy is returned at once, since waiting would not cure it.
    if (applied || applied.error().kind() != ErrorKind::Busy || std::chrono::steady_clock::now() >= until) {
      return applied;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// A cached statement goes back reset on every path, holding no read open.
struct JournalStatementReset {
  // Borrowed from the connection's statement cache; the guard must end before the connection does.
  platform::SqliteStatement* statement;
  ~JournalStatementReset() { statement->reset(); }
};

// Expects a bound statement whose first two columns are texts and reads it to its end. Resetting
// stays with the caller's guard.
Result<std::vector<TextPair>> read_text_pairs(platform::SqliteStatement& statement) {
  std::vector<TextPair> pairs;
  while (TX_TRY(statement.step())) pairs.emplace_back(TX_TRY(statement.text(0)), TX_TRY(statement.text(1)));
  return pairs;
}

}  // namespace

Result<platform::SqliteConnection> open_metadata_journal(const std::filesystem::path& journal) {
  // A bare file name has no parent path, and then there is no folder to create.
  if (journal.has_parent_path()) TX_TRY(platform::create_directories(journal.parent_path()));
  auto connection =
      TX_TRY(platform::SqliteConnection::open(journal.string(), platform::SqliteAccess::ReadWriteCreate,
                                              kJournalBusyTimeoutMs));
  // Has to come before the transaction below: SQLite does not switch to write-ahead logging inside
  // one.
  TX_TRY(apply_journal_schema(connection));
  // The write lock is taken before the column is looked up. Otherwise two processes could both
  // find it missing, and the second ALTER TABLE would fail on a duplicate column.
  auto migration = TX_TRY(platform::SqliteTransaction::begin(connection, "BEGIN IMMEDIATE"));
  if (!TX_TRY(journal_has_file_outcome_column(connection))) {
    TX_TRY(connection.execute("ALTER TABLE operations ADD COLUMN file_outcome TEXT"));
  }
  TX_TRY(migration.commit());
  return connection;
}

// Any failure of stat counts as absence, including a folder that may not be searched.
bool journal_file_exists(const std::filesystem::path& journal) {
  struct ::stat info {};
  return ::stat(journal.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

Result<void> require_journal_file(const std::filesystem::path& journal) {
  if (!journal_file_exists(journal)) return fail_text(ErrorKind::NotFound, std::string(kReceiptUnavailable));
  return {};
}

Result<bool> journal_has_file_outcome_column(platform::SqliteConnection& journal) {
  // SELECT EXISTS yields exactly one row, 0 or 1, so the result of the step needs no test for a
  // missing row.
  auto probe = TX_TRY(journal.prepare(
      "SELECT EXISTS(SELECT 1 FROM pragma_table_info('operations') WHERE name='file_outcome')"));
  TX_TRY(probe.step());
  return TX_TRY(probe.integer(0)) != 0;
}

Result<std::optional<std::string>> read_operation_snapshot(platform::SqliteConnection& journal,
                                                           std::string_view operation_id) {
  auto read = TX_TRY(journal.prepare("SELECT snapshot FROM operations WHERE id=?1"));
  read.bind(1, operation_id);
  if (!TX_TRY(read.step())) return std::optional<std::string>();
  return std::optional<std::string>(TX_TRY(read.text(0)));
}

// Takes both columns in one SELECT, so the snapshot and the outcome come from the same state of
// the row.
Result<std::optional<OperationRecord>> read_operation_record(platform::SqliteConnection& journal,
                                                             std::string_view operation_id) {
  auto read = TX_TRY(journal.prepare("SELECT snapshot,file_outcome FROM operations WHERE id=?1"));
  read.bind(1, operation_id);
  if (!TX_TRY(read.step())) return std::optional<OperationRecord>();
  OperationRecord record{.snapshot = TX_TRY(read.text(0)), .file_outcome = TX_TRY(read.optional_text(1))};
  return std::optional<OperationRecord>(std::move(record));
}

Result<std::optional<std::optional<std::string>>> read_recorded_file_outcome(platform::SqliteConnection& journal,
                                                                             std::string_view operation_id) {
  auto read = TX_TRY(journal.prepare("SELECT file_outcome FROM operations WHERE id=?1"));
  read.bind(1, operation_id);
  // The outer optional tells whether the row exists, the inner one whether its column is set. A
  // caller has to test both levels before it reads the text.
  if (!TX_TRY(read.step())) return std::optional<std::optional<std::string>>();
  return std::optional<std::optional<std::string>>(TX_TRY(read.optional_text(0)));
}

Result<std::optional<std::string>> read_root_backup_path(platform::SqliteConnection& journal,
                                                         std::string_view operation_id, std::string_view root_key) {
  // The two bound columns form the table's primary key, so one step finds the only possible row.
  auto read = TX_TRY(journal.prepare("SELECT backup_path FROM root_backups WHERE operation_id=?1 AND root_path=?2"));
  read.bind(1, operation_id).bind(2, root_key);
  if (!TX_TRY(read.step())) return std::optional<std::string>();
  return std::optional<std::string>(TX_TRY(read.text(0)));
}

Result<std::vector<RootBackup>> read_root_backup_rows(platform::SqliteConnection& journal,
                                                      std::string_view operation_id) {
  // Cached because the recovery listing runs this query once per operation.
  auto* rows = TX_TRY(journal.cached(
      "SELECT root_path,backup_path FROM root_backups WHERE operation_id=?1 ORDER BY root_path"));
  const JournalStatementReset done{rows};
  rows->bind(1, operation_id);
  std::vector<RootBackup> backups;
  while (TX_TRY(rows->step())) {
    backups.push_back({.root_path = TX_TRY(rows->text(0)), .backup_path = TX_TRY(rows->text(1))});
  }
  return backups;
}

// SQLite may report several problems, one per row; only the first is returned. A result without
// rows gives an empty text, which a caller comparing with "ok" treats as a failure.
Result<std::string> run_quick_check(platform::SqliteConnection& database) {
  auto check = TX_TRY(database.prepare("PRAGMA quick_check"));
  if (!TX_TRY(check.step())) return std::string();
  return check.text(0);
}

// Takes no transaction of its own, so a caller that needs the four reads to agree must hold one,
// as capture_request_snapshot does. An item without rows gives a version that holds just its path.
Result<PathVersion> read_path_version(platform::SqliteConnection& store, std::string_view item_key) {
  PathVersion version{.path = std::string(item_key)};
  {
    auto* label = TX_TRY(store.cached("SELECT label_id,updated_at FROM item_metadata WHERE rel_path=?1"));
    const JournalStatementReset done{label};
    label->bind(1, item_key);
    // A row whose label is null still sets `label`, with an empty first part and the row's time
    // stamp. That keeps a cleared label distinct from an item that never had a row.
    if (TX_TRY(label->step())) version.label = LabelVersion(TX_TRY(label->optional_text(0)), TX_TRY(label->text(1)));
  }
  {
    auto* tags = TX_TRY(store.cached("SELECT tag_id,updated_at FROM item_tags WHERE rel_path=?1 ORDER BY tag_id"));
    const JournalStatementReset done{tags};
    tags->bind(1, item_key);
    version.tags = TX_TRY(read_text_pairs(*tags));
  }
  {
    auto* conflicts = TX_TRY(
        store.cached("SELECT label_id,created_at FROM label_conflicts WHERE rel_path=?1 ORDER BY label_id"));
    const JournalStatementReset done{conflicts};
    conflicts->bind(1, item_key);
    version.conflicts = TX_TRY(read_text_pairs(*conflicts));
  }
  // The ORDER BY clauses matter beyond display: versions are compared vector by vector, so the
  // same rows in another order would look like a change.
  auto* history = TX_TRY(store.cached(
      "SELECT label_id,chosen_label_id,saved_catalog,created_at FROM label_conflict_history WHERE rel_path=?1 "
      "ORDER BY label_id,created_at"));
  const JournalStatementReset done{history};
  history->bind(1, item_key);
  while (TX_TRY(history->step())) {
    version.history.push_back(
        {TX_TRY(history->text(0)), TX_TRY(history->text(1)), TX_TRY(history->text(2)), TX_TRY(history->text(3))});
  }
  return version;
}

Result<std::vector<MetadataRecoveryEntry>> build_recovery_entries(platform::SqliteConnection& journal) {
  // This statement stays open while the backup rows of each operation are read through another
  // statement on the same connection. Operations with an equal created_at come in no fixed order.
  auto rows = TX_TRY(journal.prepare("SELECT id,created_at,snapshot,file_outcome FROM operations ORDER BY created_at DESC"));
  std::vector<MetadataRecoveryEntry> entries;
  while (TX_TRY(rows.step())) {
    MetadataRecoveryEntry entry{.id = TX_TRY(rows.text(0)), .created_at = TX_TRY(rows.text(1))};
    const auto snapshot_text = TX_TRY(rows.text(2));
    const auto outcome_text = TX_TRY(rows.optional_text(3));
    auto snapshots = TX_TRY(parse_snapshot_list(snapshot_text));
    // A null column leaves the entry's outcome empty, while a text that does not parse fails the
    // listing.
    if (outcome_text) entry.file_outcome = TX_TRY(read_file_outcome(*outcome_text));
    entry.requests.reserve(snapshots.size());
    entry.assignment_paths.reserve(snapshots.size());
    for (auto& snapshot : snapshots) {
      // One list is added per snapshot, even an empty one, so assignment_paths[i] belongs to
      // requests[i]. Two requests with 3 and 0 assignments give lists of 3 and 0 keys.
      auto& paths = entry.assignment_paths.emplace_back();
      paths.reserve(snapshot.assignments.size());
      for (auto& assignment : snapshot.assignments) paths.push_back(std::move(assignment.path));
      entry.requests.push_back(std::move(snapshot.request));
    }
    entry.root_backups = TX_TRY(read_root_backup_rows(journal, entry.id));
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace tx::portable_metadata
