/*
 * Copies a managed root's SQLite store into a folder beside the journal and records the copy in
 * the journal's `root_backups` table. snapshot_journal_root confirms that the operation's
 * snapshots name the root, then calls backup_metadata_root for it and for stores found at
 * whole-root destinations. A copy is written under a pending name, checked, flushed, renamed, and
 * only then recorded as a row. A failure returns at once and this code deletes nothing, so a file
 * left behind makes a later call for the same operation and root stop instead of overwriting it.
 */
#include "portable_metadata/root_backups.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "json/json.h"
#include "json/utf8.h"
#include "operations/operation_health.h"
#include "platform/durable_write.h"
#include "platform/file_handle.h"
#include "portable_metadata/journal_database.h"
#include "portable_metadata/journal_operations.h"
#include "portable_metadata/metadata_store.h"

namespace tx::portable_metadata {

namespace {

constexpr int kBackupBusyTimeoutMs = 5000;

std::string (*backup_check_override)() = nullptr;

// lstat looks at the entry itself, so a dangling symbolic link also counts as a taken name.
bool path_entry_exists(const std::filesystem::path& path) {
  struct ::stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Flushes the finished copy's bytes before its name is published.
Result<void> flush_file(const std::filesystem::path& path) {
  // Opened without O_CREAT or O_TRUNC: a missing copy is an error, and the bytes already checked
  // stay as they are.
  platform::FileHandle file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!file.valid()) return fail_errno(errno, path.string());
  if (::fsync(file.get()) != 0) return fail_errno(errno, path.string());
  return file.close();
}

// Publishes the verified copy under its final name, never over a file.
Result<void> publish_backup(const std::filesystem::path& pending, const std::filesystem::path& finished) {
  auto moved = platform::move_file_write_through(pending, finished);
  // A name taken after the caller's own existence test surfaces here as EEXIST and gets the same
  // message; other errors pass through unchanged.
  if (!moved && moved.error().os_code() == EEXIST) return fail_text(ErrorKind::Exists, std::string(kBackupExists));
  return moved;
}

// Opens the pending file as a database of its own, so the check reads what VACUUM INTO wrote and
// not the live store. An installed override answers without opening the file.
Result<std::string> checked_copy_answer(const std::filesystem::path& pending) {
  if (backup_check_override != nullptr) return backup_check_override();
  auto copy = TX_TRY(platform::SqliteConnection::open(pending.string(), platform::SqliteAccess::ReadOnly,
                                                      kBackupBusyTimeoutMs));
  return run_quick_check(copy);
}

}  // namespace

namespace testing {
void set_backup_check_override(std::string (*answer)()) { backup_check_override = answer; }
}  // namespace testing

std::string root_backup_name(std::string_view operation_id, std::string_view root_key) {
  // The JSON array keeps the two parts apart: ("ab","c") and ("a","bc") give different texts,
  // while plain joining would give "abc" for both.
  const std::vector<std::string> named{std::string(operation_id), std::string(root_key)};
  return operations::hash_text_sha256_hex(json::to_text(named));
}

Result<std::string> backup_metadata_root(platform::SqliteConnection& journal_connection,
                                         const std::filesystem::path& journal, std::string_view operation_id,
                                         std::string_view root) {
  const auto root_key = normalize_path_key(root);
  // The row is tested before any file, so a recorded backup blocks a new one even if its file is
  // gone.
  if (TX_TRY(read_root_backup_path(journal_connection, operation_id, root_key))) {
    return fail_text(ErrorKind::Exists, std::string(kBackupExists));
  }
  if (!metadata_store_file_exists(root)) return fail_text(ErrorKind::NotFound, std::string(kSourceStoreUnavailable));
  // A bare file name such as "journal.db" has no parent, and the backup folder would then resolve
  // against the working directory.
  if (!journal.has_parent_path()) return fail_text(ErrorKind::NotFound, std::string(kRecoveryFolderUnavailable));
  const auto folder = journal.parent_path() / kBackupFolderName;
  TX_TRY(platform::create_directories(folder));
  const auto name = root_backup_name(operation_id, root_key);
  const auto pending = folder / (name + ".pending.sqlite");
  const auto finished = folder / (name + ".sqlite");
  // Either name blocks the run: a pending file remains from an attempt that stopped before the
  // rename, and a finished one can exist without a row if the insert failed.
  if (path_entry_exists(pending) || path_entry_exists(finished)) {
    return fail_text(ErrorKind::Exists, std::string(kBackupExists));
  }
  {
    // Read-only: the backup runs no schema step and makes no folder in the
    // root; VACUUM INTO copies one consistent read, write-ahead log included.
    auto store = TX_TRY(platform::SqliteConnection::open(metadata_store_path(root), platform::SqliteAccess::ReadOnly,
                                                         kBackupBusyTimeoutMs, platform::SqliteFolder::Users));
    const auto pending_text = pending.string();
    // SQLite takes the path as text, while a POSIX file name may hold bytes that are not UTF-8.
    if (!json::is_valid_utf8(pending_text)) return fail_text(ErrorKind::Invalid, std::string(kInvalidRecoveryPath));
    auto vacuum = TX_TRY(store.prepare("VACUUM INTO ?1"));
    vacuum.bind(1, pending_text);
    TX_TRY(vacuum.run());
  }
  if (TX_TRY(checked_copy_answer(pending)) != "ok") {
    return fail_text(ErrorKind::Corrupt, std::string(kBackupCheckFailed));
  }
  TX_TRY(flush_file(pending));
  TX_TRY(publish_backup(pending, finished));
  // Inserted last, so that a row points at a copy already checked and published.
  auto insert =
      TX_TRY(journal_connection.prepare("INSERT INTO root_backups(operation_id,root_path,backup_path) VALUES(?1,?2,?3)"));
  insert.bind(1, operation_id).bind(2, root_key).bind(3, finished.string());
  TX_TRY(insert.run());
  return finished.string();
}

Result<std::string> snapshot_journal_root(const std::filesystem::path& journal, std::string_view operation_id,
                                          std::string_view root) {
  TX_TRY(require_journal_file(journal));
  auto connection = TX_TRY(open_metadata_journal(journal));
  const auto text = TX_TRY(read_operation_snapshot(connection, operation_id));
  if (!text) return fail_text(ErrorKind::NotFound, std::string(kReceiptNotFound));
  const auto snapshots = TX_TRY(parse_snapshot_list(*text));
  const auto root_key = normalize_path_key(root);
  bool included = false;
  for (const auto& snapshot : snapshots) included = included || normalize_path_key(snapshot.request.root_path) == root_key;
  if (!included) return fail_text(ErrorKind::NotFound, std::string(kRootNotInReceipt));
  auto backup = TX_TRY(backup_metadata_root(connection, journal, operation_id, root));
  for (const auto& snapshot : snapshots) {
    const auto& request = snapshot.request;
    // Only a transfer that moves the root itself elsewhere qualifies. For root /a, a request from
    // /a to /b also backs up the store in /b; one from /a/x to /b does not.
    if (normalize_path_key(request.root_path) != root_key || normalize_path_key(request.source_path) != root_key ||
        normalize_path_key(request.destination_path) == root_key) {
      continue;
    }
    struct ::stat info {};
    if (::stat(metadata_store_path(request.destination_path).c_str(), &info) != 0) {
      // No store at the destination leaves nothing to copy. Another failure, such as a denied
      // permission, must not pass for absence.
      if (errno == ENOENT) continue;
      return fail_text(ErrorKind::Io, std::string(kDestinationStoreUnchecked));
    }
    if (!S_ISREG(info.st_mode)) return fail_text(ErrorKind::Invalid, std::string(kDestinationStoreNotRegular));
    // The path returned here is dropped, since the row in `root_backups` keeps it. An error fails
    // the whole call although the root's own backup is already published.
    TX_TRY(backup_metadata_root(connection, journal, operation_id, request.destination_path));
  }
  return backup;
}

}  // namespace tx::portable_metadata
