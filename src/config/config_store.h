// The configuration stores: named JSON documents, one file each in the
// configuration directory. A store that cannot be read as JSON is never
// overwritten or replaced by defaults: it is restored from the backup of its
// last valid content, with the damaged file kept aside, or every write to it
// is refused with "CONFIG_RECOVERY_REQUIRED" until the user decides.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/store_lock.h"

namespace tx::core {
class App;
}

namespace tx::config {

inline constexpr std::string_view kRecoveryRequired = "CONFIG_RECOVERY_REQUIRED";
inline constexpr std::string_view kSettingsStoreKey = "tx-settings";

// The refusal that the recovery bookkeeping of the settings commands keys on.
inline Error recovery_required() {
  return Error::with_text(ErrorKind::Corrupt, std::string(kRecoveryRequired));
}
inline bool is_recovery_required(const Error& error) {
  return error.kind() == ErrorKind::Corrupt && error.text() == kRecoveryRequired;
}

// Companions of a store file, named by appending the suffix to its name.
// They are part of the stored file set, so their names are fixed: the
// temporaries are opened with truncation, which is safe only because every
// write, restore, delete and reset holds the store's lock file, so one writer
// at a time uses them, whichever process it runs in.
inline constexpr std::string_view kTempSuffix = ".tmp";
inline constexpr std::string_view kBackupSuffix = ".bak";
inline constexpr std::string_view kBackupTempSuffix = ".bak.tmp";
inline constexpr std::string_view kRecoverTempSuffix = ".recover.tmp";
inline constexpr std::string_view kLockSuffix = ".lock";

// The file name of a store key; no key means the settings store. Other keys
// fail with "Unknown settings store key: {}".
Result<std::string_view> config_file_name(std::optional<std::string_view> key);

// The store's file inside config_dir.
Result<std::filesystem::path> config_store_path_in(const std::filesystem::path& config_dir,
                                                   std::optional<std::string_view> key);

// The application's configuration directory; "unknown path" when it cannot
// be resolved.
Result<std::filesystem::path> app_config_dir(const core::App& app);

// The store's file inside the application's configuration directory.
Result<std::filesystem::path> config_store_path(const core::App& app,
                                                std::optional<std::string_view> key);

// The store's file name with suffix appended, beside the store. Fails with
// "Could not determine config filename for {}" when the path names no file or
// its name is not valid UTF-8.
Result<std::filesystem::path> config_companion_path(const std::filesystem::path& store_path,
                                                    std::string_view suffix);

// A fresh "{name}.damaged-{random u64}" path beside the store.
Result<std::filesystem::path> damaged_copy_path(const std::filesystem::path& store_path);

// What reading a store file gives: the text of a valid file, nothing for a
// missing one, or the error that makes it damaged: the system's failure to
// read it, or a Corrupt error with the fixed text of what is wrong.
using ConfigRead = Result<std::optional<std::string>>;

ConfigRead read_config_text(const std::filesystem::path& path);

// True when the text holds nothing but Unicode white space.
bool is_blank_text(std::string_view text);

// The store's valid text, restoring it from its backup when it is missing or
// damaged: "{}" when neither exists, "CONFIG_RECOVERY_REQUIRED" when no valid
// backup is left. The caller holds the store's lock file and config_store_mutex.
Result<std::string> recover_config_store(const std::filesystem::path& path);

// Validates content and writes it durably, keeping the store's previous valid
// text as the backup. The caller holds the store's lock file and
// config_store_mutex.
Result<void> write_config_json(const std::filesystem::path& path, std::string_view content);

// Moves whatever is at path aside to a fresh damaged-copy name beside it;
// nothing to move is no error.
Result<void> set_aside_as_damaged(const std::filesystem::path& path);

// The same operations, each holding the store's lock file and then `mutex`
// throughout ("Configuration lock unavailable" when the mutex is broken,
// "Configuration lock unavailable: {}" when the lock file cannot be taken).
// A recovery that restores nothing reads under the mutex alone.
Result<std::string> recover_config_store_locked(const std::filesystem::path& path,
                                                BreakableMutex& mutex = config_store_mutex());
Result<void> write_config_json_locked(const std::filesystem::path& path, std::string_view content,
                                      BreakableMutex& mutex = config_store_mutex());
// Deletes the backup, then the store. Lock file, temporary files and damaged
// copies stay.
Result<void> delete_config_store_locked(const std::filesystem::path& path,
                                        BreakableMutex& mutex = config_store_mutex());

}  // namespace tx::config
