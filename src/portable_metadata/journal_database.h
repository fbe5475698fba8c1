// The metadata journal "metadata-operations.sqlite": its one opening routine
// with the schema and migration, and the row readers the journal steps share.
// A reader runs on the caller's connection without a transaction of its own
// and hands back the no-row case apart (an empty optional), so that each
// caller alone decides what absence means.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/sqlite_database.h"
#include "portable_metadata/journal_records.h"

namespace tx::portable_metadata {

inline constexpr std::string_view kJournalFileName = "metadata-operations.sqlite";
inline constexpr std::string_view kReceiptUnavailable = "Metadata recovery receipt is unavailable.";
inline constexpr std::string_view kReceiptNotFound = "Metadata recovery receipt was not found.";

// Creates the folder and the file when missing, applies the schema script
// and, inside "BEGIN IMMEDIATE", adds `file_outcome` to a journal made
// before it existed. The connection belongs to the caller's thread.
Result<platform::SqliteConnection> open_metadata_journal(const std::filesystem::path& journal);

// Every journal step but the prepare opens only an existing regular file
// (links followed), so that none of them creates a journal.
bool journal_file_exists(const std::filesystem::path& journal);
// The same test failing with kReceiptUnavailable.
Result<void> require_journal_file(const std::filesystem::path& journal);

Result<bool> journal_has_file_outcome_column(platform::SqliteConnection& journal);

struct OperationRecord {
  std::string snapshot;
  std::optional<std::string> file_outcome;
};
Result<std::optional<std::string>> read_operation_snapshot(platform::SqliteConnection& journal,
                                                           std::string_view operation_id);
Result<std::optional<OperationRecord>> read_operation_record(platform::SqliteConnection& journal,
                                                             std::string_view operation_id);
// No row: none; a row without an outcome: an empty inner value.
Result<std::optional<std::optional<std::string>>> read_recorded_file_outcome(platform::SqliteConnection& journal,
                                                                             std::string_view operation_id);
Result<std::optional<std::string>> read_root_backup_path(platform::SqliteConnection& journal,
                                                         std::string_view operation_id, std::string_view root_key);
Result<std::vector<RootBackup>> read_root_backup_rows(platform::SqliteConnection& journal,
                                                      std::string_view operation_id);

// The first row of "PRAGMA quick_check": "ok" for a sound database.
Result<std::string> run_quick_check(platform::SqliteConnection& database);

// The item's rows on a metadata store connection, in the fixed orders of a
// version; the four reads go through the connection's statement cache.
Result<PathVersion> read_path_version(platform::SqliteConnection& store, std::string_view item_key);

// Every operation, newest first; the first damaged row fails the listing.
Result<std::vector<MetadataRecoveryEntry>> build_recovery_entries(platform::SqliteConnection& journal);

}  // namespace tx::portable_metadata
