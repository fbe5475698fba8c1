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
#include "platform/durable_write.h"
#include "platform/os_error.h"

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

std::unexpected<std::string> last_os_error() {
  return std::unexpected(platform::os_error_text(errno));
}

// Decodes one well-formed sequence of at most four bytes.
char32_t decode_utf8(const unsigned char* begin, std::size_t length) {
  if (length == 1) return *begin;
  char32_t code_point = *begin & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) code_point = (code_point << 6) | (begin[i] & 0x3F);
  return code_point;
}

// The whole file, or the errno of opening or reading it.
std::expected<std::string, int> read_whole_file(const fs::path& path) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::unexpected(errno);
  std::string text;
  std::array<char, 16384> buffer{};
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) return text;
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

// lstat: a dangling link or any other entry counts as present.
std::expected<bool, std::string> entry_exists(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return last_os_error();
}

std::expected<void, std::string> remove_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return last_os_error();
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

std::expected<std::string_view, std::string> config_file_name(std::optional<std::string_view> key) {
  const std::string_view wanted = key.value_or(kSettingsStoreKey);
  const auto* found = std::find_if(kStoreFiles.begin(), kStoreFiles.end(),
                                   [&](const StoreFile& store) { return store.key == wanted; });
  if (found == kStoreFiles.end()) {
    return std::unexpected(fmt::format("Unknown settings store key: {}", wanted));
  }
  return found->file_name;
}

std::expected<fs::path, std::string> config_store_path_in(const fs::path& config_dir,
                                                          std::optional<std::string_view> key) {
  auto file_name = config_file_name(key);
  if (!file_name) return std::unexpected(file_name.error());
  return config_dir / *file_name;
}

std::expected<fs::path, std::string> config_store_path(const core::App& app,
                                                       std::optional<std::string_view> key) {
  auto dir = app.config_dir();
  if (!dir) return std::unexpected(dir.error().text());
  return config_store_path_in(*dir, key);
}

std::expected<fs::path, std::string> config_companion_path(const fs::path& store_path,
                                                           std::string_view suffix) {
  const std::string name = store_path.filename().string();
  if (name.empty() || name == "." || name == ".." || !json::is_valid_utf8(name)) {
    return std::unexpected(
        fmt::format("Could not determine config filename for {}", path_text(store_path)));
  }
  fs::path companion = store_path;
  companion.replace_filename(name + std::string(suffix));
  return companion;
}

std::expected<fs::path, std::string> damaged_copy_path(const fs::path& store_path) {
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
    if (text.error() == ENOENT || text.error() == ENOTDIR) return std::optional<std::string>();
    return std::unexpected(platform::os_error_text(text.error()));
  }
  if (!json::is_valid_utf8(*text)) {
    return std::unexpected(fmt::format("Invalid UTF-8 in {}", path_text(path)));
  }
  if (is_blank_text(*text)) {
    return std::unexpected(fmt::format("Empty configuration: {}", path_text(path)));
  }
  try {
    (void)json::parse_value(*text);
  } catch (const json::Error& error) {
    return std::unexpected(fmt::format("Invalid JSON in {}: {}", path_text(path), error.what()));
  }
  return std::optional<std::string>(std::move(*text));
}

std::expected<void, std::string> set_aside_as_damaged(const fs::path& path) {
  auto present = entry_exists(path);
  if (!present) return std::unexpected(present.error());
  if (!*present) return {};
  // A damaged copy is never deleted, so a name that is taken is never reused.
  for (;;) {
    auto target = damaged_copy_path(path);
    if (!target) return std::unexpected(target.error());
    const int error = rename_without_replacing(path, *target);
    if (error == 0) return {};
    if (error != EEXIST) return std::unexpected(platform::os_error_text(error));
  }
}

std::expected<std::string, std::string> recover_config_store(const fs::path& path) {
  const ConfigRead store = read_config_text(path);
  if (store && *store) return **store;

  auto backup_path = config_companion_path(path, kBackupSuffix);
  if (!backup_path) return std::unexpected(backup_path.error());
  const ConfigRead backup = read_config_text(*backup_path);
  if (store && backup && !*backup) return std::string("{}");
  if (!backup || !*backup) return std::unexpected(std::string(kRecoveryRequired));

  const std::string& restored = **backup;
  auto recover_path = config_companion_path(path, kRecoverTempSuffix);
  if (!recover_path) return std::unexpected(recover_path.error());
  if (auto written = write_file_synced(*recover_path, restored); !written) {
    return std::unexpected(written.error());
  }
  if (auto moved = set_aside_as_damaged(path); !moved) return std::unexpected(moved.error());
  if (auto replaced = replace_file_atomically(*recover_path, path); !replaced) {
    return std::unexpected(replaced.error());
  }
  return restored;
}

std::expected<void, std::string> write_config_json(const fs::path& path, std::string_view content) {
  try {
    (void)json::parse_value(content);
  } catch (const json::Error& error) {
    return std::unexpected(fmt::format("Refusing invalid configuration JSON: {}", error.what()));
  }
  if (path.has_parent_path()) {
    if (auto created = create_private_directories(path.parent_path()); !created) return created;
  }
  auto backup_path = config_companion_path(path, kBackupSuffix);
  if (!backup_path) return std::unexpected(backup_path.error());

  const ConfigRead before = read_config_text(path);
  if (!before) return std::unexpected(std::string(kRecoveryRequired));
  if (!*before) {
    // A store that lost its file but kept a backup must be restored, not overwritten.
    const ConfigRead backup = read_config_text(*backup_path);
    if (!backup || *backup) return std::unexpected(std::string(kRecoveryRequired));
  }

  auto temp_path = config_companion_path(path, kTempSuffix);
  if (!temp_path) return std::unexpected(temp_path.error());
  if (auto written = write_file_synced(*temp_path, content); !written) return written;

  const ConfigRead current = read_config_text(path);
  if (!current) return std::unexpected(current.error());
  if (*current) {
    auto backup_temp_path = config_companion_path(path, kBackupTempSuffix);
    if (!backup_temp_path) return std::unexpected(backup_temp_path.error());
    if (auto written = write_file_synced(*backup_temp_path, **current); !written) return written;
    if (auto replaced = replace_file_atomically(*backup_temp_path, *backup_path); !replaced) {
      return replaced;
    }
  }
  return replace_file_atomically(*temp_path, path);
}

std::expected<std::string, std::string> recover_config_store_locked(const fs::path& path,
                                                                    BreakableMutex& mutex) {
  // Stores are only ever replaced whole, so a read that restores nothing
  // needs no lock file (and creates none). A restore looks again once it
  // holds the lock file: another process may have restored or written the
  // store in the meantime, and that store must not be set aside.
  {
    auto guard = mutex.lock();
    if (!guard) return std::unexpected(std::string(kConfigLockUnavailable));
    if (auto settled = read_without_restore(path)) return std::move(*settled);
  }
  return while_holding_store_locks(path, mutex, [&] { return recover_config_store(path); });
}

std::expected<void, std::string> write_config_json_locked(const fs::path& path,
                                                          std::string_view content,
                                                          BreakableMutex& mutex) {
  return while_holding_store_locks(path, mutex, [&] { return write_config_json(path, content); });
}

std::expected<void, std::string> delete_config_store_locked(const fs::path& path,
                                                            BreakableMutex& mutex) {
  return while_holding_store_locks(path, mutex, [&]() -> std::expected<void, std::string> {
    auto backup_path = config_companion_path(path, kBackupSuffix);
    if (!backup_path) return std::unexpected(backup_path.error());
    if (auto removed = remove_if_present(*backup_path); !removed) return removed;
    return remove_if_present(path);
  });
}

}  // namespace tx::config
