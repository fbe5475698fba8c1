#include "plugins/plugin_transaction_recovery.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "fileops/item_tree_removal.h"
#include "json/utf8.h"
#include "platform/durable_write.h"
#include "platform/file_handle.h"
#include "plugins/plugin_validation.h"

namespace tx::plugins {
namespace fs = std::filesystem;
namespace {

std::atomic<void (*)(std::string_view)> step_hook{nullptr};

// The folders this process holds, by path; each handle carries the flock.
struct HeldTransactions {
  std::mutex mutex;
  std::map<std::string, platform::FileHandle> folders;
};
HeldTransactions& held_transactions() {
  static HeldTransactions held;
  return held;
}

platform::FileHandle open_transaction_folder(const fs::path& folder) {
  return platform::FileHandle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

enum class EntryKind { Folder, File, Other };
EntryKind entry_kind(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return EntryKind::Other;
  if (S_ISDIR(info.st_mode)) return EntryKind::Folder;
  if (S_ISREG(info.st_mode)) return EntryKind::File;
  return EntryKind::Other;
}

// The names in a folder; the listing's own failure is the OS error text.
Result<std::vector<std::string>> list_names(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return fail_errno(error.value(), folder.string());
  std::vector<std::string> names;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) break;
    names.push_back(entries->path().filename().string());
  }
  return names;
}

Result<void> remove_file_if_exists(const fs::path& file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return fail_errno(errno, file.string());
  return {};
}

void report_unreadable(const fs::path& transaction, const Error& error) {
  const std::string line =
      fmt::format("Skipping unreadable plugin transaction {}: {}\n", transaction.string(), error.text());
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// Completes finalize's removal: the new version stays installed.
Result<void> complete_finalized(const fs::path& transaction, const fs::path& tombstone) {
  TX_TRY(remove_dir_if_exists(transaction));
  TX_TRY(remove_file_if_exists(tombstone));
  return {};
}

// One folder of the walk, held while it is looked at so that a process that
// made it meanwhile waits; false when another process holds it.
Result<void> recover_one(const fs::path& plugins_folder, const fs::path& transaction, const std::string& name) {
  if (!json::is_valid_utf8(name)) return fail_text(ErrorKind::Invalid, "Plugin transaction directory name is invalid");
  const fs::path tombstone = TX_TRY(finalized_marker_path(plugins_folder, name));
  platform::FileHandle folder = open_transaction_folder(transaction);
  if (!folder.valid()) return {};  // gone meanwhile, or not a folder after all
  if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) return {};  // a live process's transaction
  if (item_exists(tombstone)) return complete_finalized(transaction, tombstone);
  auto marker = read_transaction_marker(transaction);
  if (!marker) {
    report_unreadable(transaction, marker.error());
    return {};
  }
  if (marker->session_id && *marker->session_id == install_session_id()) return {};
  return restore_plugin_transaction(plugins_folder, transaction, *marker);
}

}  // namespace

namespace testing {
void set_install_step_hook(void (*hook)(std::string_view step)) { step_hook.store(hook); }
}  // namespace testing

void install_step_reached(std::string_view step) {
  if (auto* hook = step_hook.load()) hook(step);
}

fs::path transactions_root(const fs::path& plugins_folder) { return plugins_folder / kTransactionsFolderName; }

Result<fs::path> plugin_transaction_dir(const fs::path& plugins_folder, std::string_view transaction_id) {
  TX_TRY(validate_plugin_id(transaction_id));
  return transactions_root(plugins_folder) / transaction_id;
}

Result<fs::path> finalized_marker_path(const fs::path& plugins_folder, std::string_view transaction_id) {
  TX_TRY(validate_plugin_id(transaction_id));
  return transactions_root(plugins_folder) / fmt::format("{}{}", transaction_id, kFinalizedSuffix);
}

Result<void> hold_transaction(const fs::path& transaction) {
  platform::FileHandle folder = open_transaction_folder(transaction);
  if (!folder.valid()) return fail_errno(errno, transaction.string());
  while (::flock(folder.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail_errno(errno, transaction.string());
  }
  HeldTransactions& held = held_transactions();
  std::lock_guard lock(held.mutex);
  held.folders[transaction.string()] = std::move(folder);
  return {};
}

void release_transaction(const fs::path& transaction) {
  HeldTransactions& held = held_transactions();
  std::lock_guard lock(held.mutex);
  held.folders.erase(transaction.string());
}

bool item_exists(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

Result<void> remove_dir_if_exists(const fs::path& folder) {
  if (!item_exists(folder)) return {};
  return fileops::remove_item_tree(folder.string());
}

Result<void> move_folder_into_place(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return fail_errno(errno, to.string());
  TX_TRY(platform::sync_folder(to.parent_path()));
  if (from.parent_path() != to.parent_path()) TX_TRY(platform::sync_folder(from.parent_path()));
  return {};
}

Result<void> ensure_no_active_transaction(const fs::path& plugins_folder, std::string_view plugin_id) {
  const fs::path root = transactions_root(plugins_folder);
  if (!item_exists(root)) return {};
  for (const std::string& name : TX_TRY(list_names(root))) {
    const fs::path transaction = root / name;
    if (entry_kind(transaction) != EntryKind::Folder) continue;
    auto marker = read_transaction_marker(transaction);
    if (marker && marker->plugin_id == plugin_id)
      return fail_text(ErrorKind::Exists,
                       fmt::format("Another installation transaction is already active for plugin {}", plugin_id));
  }
  return {};
}

Result<void> restore_plugin_transaction(const fs::path& plugins_folder, const fs::path& transaction,
                                        const PluginTransactionMarker& marker) {
  const fs::path target = plugins_folder / marker.plugin_id;
  const fs::path backup = transaction / "backup";
  const bool backup_present = item_exists(backup);
  // Nothing was activated; and with a previous version but no backup, that
  // version is already back in place (a failed commit moved it back, or an
  // earlier restore got that far), so the installed folder is the old one.
  // A fresh install whose stage is still here was not activated either:
  // whatever is at the target came from elsewhere and stays.
  const bool fresh_not_activated = !marker.had_existing && item_exists(transaction / "stage");
  if ((!backup_present && (marker.state == PluginTransactionState::Staged || marker.had_existing)) ||
      fresh_not_activated) {
    TX_TRY(remove_dir_if_exists(transaction));
    install_step_reached("restore.removed");
    return {};
  }
  TX_TRY(remove_dir_if_exists(target));
  install_step_reached("restore.target_removed");
  if (marker.had_existing && backup_present) {
    TX_TRY(move_folder_into_place(backup, target));
    install_step_reached("restore.backup_returned");
  }
  TX_TRY(remove_dir_if_exists(transaction));
  install_step_reached("restore.removed");
  return {};
}

Result<void> recover_plugin_transactions(const fs::path& plugins_folder) {
  const fs::path root = transactions_root(plugins_folder);
  if (!item_exists(root)) return {};
  for (const std::string& name : TX_TRY(list_names(root))) {
    const fs::path transaction = root / name;
    if (entry_kind(transaction) != EntryKind::Folder) continue;
    TX_TRY(recover_one(plugins_folder, transaction, name));
  }
  // Tombstones whose folder is gone; one beside its folder belongs to a
  // finalize still at work in another process and stays.
  for (const std::string& name : TX_TRY(list_names(root))) {
    if (!name.ends_with(kFinalizedSuffix) || entry_kind(root / name) != EntryKind::File) continue;
    const std::string id = name.substr(0, name.size() - kFinalizedSuffix.size());
    if (!id.empty() && item_exists(root / id)) continue;
    TX_TRY(remove_file_if_exists(root / name));
  }
  if (TX_TRY(list_names(root)).empty()) {
    // Another process may have put a transaction there since the listing.
    if (::rmdir(root.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT)
      return fail_errno(errno, root.string());
  }
  return {};
}

}  // namespace tx::plugins
