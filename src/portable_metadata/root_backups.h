// Root backups of a journaled operation: a verified copy of a managed root's
// store (and of the store already waiting in the destination of a whole-root
// transfer) in "metadata-root-backups" beside the journal, recorded in
// `root_backups`. A finished, pending or recorded backup is never replaced:
// a doubtful copy stays for review.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/sqlite_database.h"

namespace tx::portable_metadata {

inline constexpr std::string_view kBackupFolderName = "metadata-root-backups";
inline constexpr std::string_view kRootNotInReceipt = "The managed root is not included in this receipt.";
inline constexpr std::string_view kBackupExists = "A root backup already exists; it was retained for review.";
inline constexpr std::string_view kRecoveryFolderUnavailable = "Metadata recovery directory is unavailable.";
inline constexpr std::string_view kInvalidRecoveryPath = "Invalid metadata recovery path.";
inline constexpr std::string_view kBackupCheckFailed =
    "The root snapshot did not pass its integrity check; it was retained for review.";
inline constexpr std::string_view kDestinationStoreUnchecked = "The destination metadata database could not be checked.";
inline constexpr std::string_view kDestinationStoreNotRegular = "The destination metadata database is not a regular file.";

// The backup file name without its suffix: the SHA-256 of the compact JSON
// array [operation id, root key].
std::string root_backup_name(std::string_view operation_id, std::string_view root_key);

// Backs up `root`'s store for the operation; the finished file's path.
Result<std::string> backup_metadata_root(platform::SqliteConnection& journal_connection,
                                         const std::filesystem::path& journal, std::string_view operation_id,
                                         std::string_view root);

// The body of `snapshot_metadata_root`: the root's backup path.
Result<std::string> snapshot_journal_root(const std::filesystem::path& journal, std::string_view operation_id,
                                          std::string_view root);

namespace testing {
// Replaces the answer of the backup's quick check (where a test makes a copy
// fail it); null restores the real check.
void set_backup_check_override(std::string (*answer)());
}  // namespace testing

}  // namespace tx::portable_metadata
