#include "config/config_store.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <random>

#include <fmt/format.h>

#include "core/app.h"
#include "json/error.h"
#include "json/json.h"
#include "json/utf8.h"

namespace tx::config {
namespace fs = std::filesystem;

namespace {

struct StoreFile {
  std::string_view key;
  std::string_view file_name;
};

// Keys match exactly, case included.
constexpr std::array kStoreFiles = {
    StoreFile{"tx-settings", "settings.json"},
    StoreFile{"tx-panels", "panels.json"},
    StoreFile{"tx-profiles", "profiles.json"},
    StoreFile{"view-store", "views.json"},
    StoreFile{"tx-typography", "typography.json"},
    StoreFile{"tx-plugins", "plugins.json"},
    StoreFile{"tx-metadata-roots", "metadata-roots.json"},
    StoreFile{"tx-scripts", "scripts.json"},
    StoreFile{"tx-player-library", "player-library.json"},
};

// Code points with the Unicode White_Space property.
constexpr std::array<char32_t, 25> kWhiteSpace = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

// Decodes one well-formed sequence of at most four bytes.
char32_t decode_utf8(const unsigned char* begin, std::size_t length) {
  if (length == 1) return *begin;
  char32_t code_point = *begin & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) code_point = (code_point << 6) | (begin[i] & 0x3F);
  return code_point;
}

// The whole file, or the system's failure to open or read it.
Result<std::string> read_whole_file(const fs::path& path) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return fail_errno(errno, path.string());
  std::string text;
  std::array<char, 16384> buffer{};
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno, path.string());
    }
    if (got == 0) return text;
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

// lstat: a dangling link or any other entry counts as present.
Result<bool> entry_exists(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail_errno(errno, path.string());
}

Result<void> remove_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail_errno(errno, path.string());
}

// Moves source to destination unless destination exists (EEXIST then).
int rename_without_replacing(const fs::path& source, const fs::path& destination) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  // File systems without the flag: the random name makes a clash unlikely enough.
  if (errno == EINVAL) return ::rename(source.c_str(), destination.c_str()) == 0 ? 0 : errno;
  return errno;
}

std::string path_text(const fs::path& path) { return path.string(); }

std::unexpected<Error> damaged(std::string text) {
  return fail_text(ErrorKind::Corrupt, std::move(text));
}

// The store's text when reading it needs no restore: a valid store, or "{}"
// when neither the store nor its backup exists. Nothing otherwise.
std::optional<std::string> read_without_restore(const fs::path& path) {
  ConfigRead store = read_config_text(path);
  if (store && *store) return std::move(**store);
  if (!store) return std::nullopt;
  auto backup_path = config_companion_path(path, kBackupSuffix);
  if (!backup_path) return std::nullopt;
  const ConfigRead backup = read_config_text(*backup_path);
  if (backup && !*backup) return std::string("{}");
  return std::nullopt;
}

}  // namespace

Result<std::string_view> config_file_name(std::optional<std::string_view> key) {
  const std::string_view wanted = key.value_or(kSettingsStoreKey);
  const auto* found = std::find_if(kStoreFiles.begin(), kStoreFiles.end(),
                                   [&](const StoreFile& store) { return store.key == wanted; });
  if (found == kStoreFiles.end()) {
    return fail_text(ErrorKind::Invalid, fmt::format("Unknown settings store key: {}", wanted));
  }
  return found->file_name;
}

Result<fs::path> config_store_path_in(const fs::path& config_dir,
                                      std::optional<std::string_view> key) {
  return config_dir / TX_TRY(config_file_name(key));
}

Result<fs::path> app_config_dir(const core::App& app) {
  return app.config_dir();
}

Result<fs::path> config_store_path(const core::App& app, std::optional<std::string_view> key) {
  return config_store_path_in(TX_TRY(app_config_dir(app)), key);
}

Result<fs::path> config_companion_path(const fs::path& store_path, std::string_view suffix) {
  const std::string name = store_path.filename().string();
  if (name.empty() || name == "." || name == ".." || !json::is_valid_utf8(name)) {
    return fail_text(ErrorKind::Invalid, fmt::format("Could not determine config filename for {}",
                                                     path_text(store_path)));
  }
  fs::path companion = store_path;
  companion.replace_filename(name + std::string(suffix));
  return companion;
}

Result<fs::path> damaged_copy_path(const fs::path& store_path) {
  // The names only need to differ; the system's entropy source is plenty.
  std::random_device entropy;
  const std::uint64_t number = (std::uint64_t{entropy()} << 32) | entropy();
  return config_companion_path(store_path, fmt::format(".damaged-{}", number));
}

bool is_blank_text(std::string_view text) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = cursor + text.size();
  while (cursor != end) {
    std::size_t length = 1;
    if (*cursor >= 0x80) {
      const auto sequence = json::detail::scan_utf8_sequence(cursor, end);
      if (!sequence.valid) return false;
      length = sequence.length;
    }
    const char32_t code_point = decode_utf8(cursor, length);
    if (std::find(kWhiteSpace.begin(), kWhiteSpace.end(), code_point) == kWhiteSpace.end()) {
      return false;
    }
    cursor += length;
  }
  return true;
}

ConfigRead read_config_text(const fs::path& path) {
  auto text = read_whole_file(path);
  if (!text) {
    // ENOTDIR: something on the way is a file, so no folder of that name exists.
    if (text.error().kind() == ErrorKind::NotFound) return std::optional<std::string>();
    return fail(std::move(text).error());
  }
  if (!json::is_valid_utf8(*text)) {
    return damaged(fmt::format("Invalid UTF-8 in {}", path_text(path)));
  }
  if (is_blank_text(*text)) return damaged(fmt::format("Empty configuration: {}", path_text(path)));
  try {
    (void)json::parse_value(*text);
  } catch (const json::Error& error) {
    return damaged(fmt::format("Invalid JSON in {}: {}", path_text(path), error.what()));
  }
  return std::optional<std::string>(std::move(*text));
}

Result<void> set_aside_as_damaged(const fs::path& path) {
  if (!TX_TRY(entry_exists(path))) return {};
  // A damaged copy is never deleted, so a name that is taken is never reused.
  for (;;) {
    const fs::path target = TX_TRY(damaged_copy_path(path));
    const int error = rename_without_replacing(path, target);
    if (error == 0) return {};
    if (error != EEXIST) {
      return fail(Error::from_errno(error, path.string()).with_second_path(target.string()));
    }
  }
}

Result<std::string> recover_config_store(const fs::path& path) {
  const ConfigRead store = read_config_text(path);
  if (store && *store) return **store;

  const fs::path backup_path = TX_TRY(config_companion_path(path, kBackupSuffix));
  const ConfigRead backup = read_config_text(backup_path);
  if (store && backup && !*backup) return std::string("{}");
  if (!backup || !*backup) return fail(recovery_required());

  const std::string& restored = **backup;
  const fs::path recover_path = TX_TRY(config_companion_path(path, kRecoverTempSuffix));
  TX_TRY(write_file_synced(recover_path, restored));
  TX_TRY(set_aside_as_damaged(path));
  TX_TRY(replace_file_atomically(recover_path, path));
  return restored;
}

Result<void> write_config_json(const fs::path& path, std::string_view content) {
  try {
    (void)json::parse_value(content);
  } catch (const json::Error& error) {
    return fail_text(ErrorKind::Invalid,
                     fmt::format("Refusing invalid configuration JSON: {}", error.what()));
  }
  if (path.has_parent_path()) TX_TRY(create_private_directories(path.parent_path()));
  const fs::path backup_path = TX_TRY(config_companion_path(path, kBackupSuffix));

  const ConfigRead before = read_config_text(path);
  if (!before) return fail(recovery_required());
  if (!*before) {
    // A store that lost its file but kept a backup must be restored, not overwritten.
    const ConfigRead backup = read_config_text(backup_path);
    if (!backup || *backup) return fail(recovery_required());
  }

  const fs::path temp_path = TX_TRY(config_companion_path(path, kTempSuffix));
  TX_TRY(write_file_synced(temp_path, content));

  const std::optional<std::string> current = TX_TRY(read_config_text(path));
  if (current) {
    const fs::path backup_temp_path = TX_TRY(config_companion_path(path, kBackupTempSuffix));
    TX_TRY(write_file_synced(backup_temp_path, *current));
    TX_TRY(replace_file_atomically(backup_temp_path, backup_path));
  }
  return replace_file_atomically(temp_path, path);
}

Result<std::string> recover_config_store_locked(const fs::path& path, BreakableMutex& mutex) {
  // Stores are only ever replaced whole, so a read that restores nothing
  // needs no lock file (and creates none). A restore looks again once it
  // holds the lock file: another process may have restored or written the
  // store in the meantime, and that store must not be set aside.
  {
    auto guard = mutex.lock();
    if (!guard) return fail(config_lock_broken());
    if (auto settled = read_without_restore(path)) return std::move(*settled);
  }
  return while_holding_store_locks(path, mutex, [&] { return recover_config_store(path); });
}

Result<void> write_config_json_locked(const fs::path& path, std::string_view content,
                                      BreakableMutex& mutex) {
  return while_holding_store_locks(path, mutex, [&] { return write_config_json(path, content); });
}

Result<void> delete_config_store_locked(const fs::path& path, BreakableMutex& mutex) {
  return while_holding_store_locks(path, mutex, [&]() -> Result<void> {
    TX_TRY(remove_if_present(TX_TRY(config_companion_path(path, kBackupSuffix))));
    return remove_if_present(path);
  });
}

}  // namespace tx::config
