// The credential vault on disk: where "secrets.vault.json" is looked for,
// its JSON form, and how the set of secrets is sealed into it and opened.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "config/vault_cipher.h"
#include "json/record.h"

namespace tx::config {

inline constexpr std::string_view kVaultFileName = "secrets.vault.json";

// Key text to value text, compared byte for byte.
using SecretMap = std::map<std::string, std::string, std::less<>>;

struct VaultFile {
  std::uint8_t version = 1;  // written as 1, never checked
  std::string salt;          // base64
  std::string nonce;         // base64
  std::string ciphertext;    // base64 of the encrypted plaintext and its tag
};

// What an open vault holds: the derived key, the salt it came from and the
// secrets. The secrets are wiped when the record goes.
struct UnlockedVault {
  SecretBytes key;
  Bytes salt;
  SecretMap secrets;

  UnlockedVault() = default;
  UnlockedVault(SecretBytes key, Bytes salt, SecretMap secrets)
      : key(std::move(key)), salt(std::move(salt)), secrets(std::move(secrets)) {}
  UnlockedVault(const UnlockedVault&) = default;
  UnlockedVault(UnlockedVault&&) noexcept = default;
  UnlockedVault& operator=(const UnlockedVault& other);
  UnlockedVault& operator=(UnlockedVault&& other) noexcept;
  ~UnlockedVault();
};

void wipe_secrets(SecretMap& secrets);

// Where the vault may lie for one call: the configuration directory (or why
// it cannot be resolved) and the running executable's path (or why not).
struct VaultLocator {
  Result<std::filesystem::path> config_dir;
  Result<std::filesystem::path> executable;
};

// The running executable, or the system's failure to name it.
Result<std::filesystem::path> running_executable_path();

// "secrets.vault.json" in the configuration directory: where every write goes.
Result<std::filesystem::path> primary_vault_file_path(const VaultLocator& locator);
// "secrets.vault.json" beside the executable, read while the primary is absent.
Result<std::filesystem::path> legacy_vault_file_path(const VaultLocator& locator);
// The primary path if an entry exists there, else the legacy one if an entry
// exists there, else the primary path.
Result<std::filesystem::path> vault_file_path(const VaultLocator& locator);

// An entry exists when its metadata can be read, whatever its kind.
bool vault_entry_exists(const std::filesystem::path& path);

// How the vault file stood when this process last read or wrote it, to tell
// whether another process has replaced it since. The stamp alone can repeat
// (a freed inode number is handed out again, and coarse timestamps let two
// writes share one mtime), so the text is kept too: it is sealed, nothing in
// it is secret.
struct VaultFileMark {
  std::filesystem::path path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::string text;

  bool operator==(const VaultFileMark&) const = default;
};

struct MarkedVaultFile {
  VaultFile file;
  VaultFileMark mark;
};

// Nothing when no entry exists or the file is blank. A file that is not a
// vault's JSON is Corrupt, with the reader's text.
Result<std::optional<VaultFile>> read_vault_file(const VaultLocator& locator);
// The same, with the mark of the file as read.
Result<std::optional<MarkedVaultFile>> read_marked_vault_file(const VaultLocator& locator);
// Replaces the primary file as a whole (temporary file, flush, rename), mode
// 0600, and removes what killed writers left beside it. Gives the mark of
// the file written.
Result<VaultFileMark> write_vault_file(const VaultLocator& locator, const VaultFile& file);
// Removes the temporaries that killed writers left beside the vault file:
// those of durable writes whose writer is gone, and the
// ".secrets.vault.json.*.tmp" files of earlier versions (regular files of
// this user only). Either may hold a whole vault that an old password opens.
void remove_vault_leftovers(const std::filesystem::path& vault_path);

// The pretty-printed text of the file, without a final newline.
std::string format_vault_file(const VaultFile& file);
// The file's text as read: the JSON reader's error text on failure.
Result<VaultFile> parse_vault_file(std::string_view text);

// A damaged file is Corrupt; a password that does not open it is Denied.
Result<UnlockedVault> open_vault(std::string_view password, const VaultFile& file);
// The secrets of a file with a key already derived: Denied, "Invalid master
// password", when the key does not open it, the other errors as open_vault
// gives them.
Result<SecretMap> open_vault_with_key(std::span<const std::uint8_t> key, const VaultFile& file);
// A fresh nonce per call.
Result<VaultFile> seal_vault(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
                             const SecretMap& secrets);
// As seal_vault, with a nonce the caller drew.
Result<VaultFile> seal_vault_with_nonce(std::span<const std::uint8_t> key,
                                        std::span<const std::uint8_t> salt,
                                        const SecretMap& secrets,
                                        std::span<const std::uint8_t> nonce);

// Unicode White_Space removed at both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace tx::config

template <>
struct tx::json::RecordTraits<tx::config::VaultFile> {
  using VaultFile = tx::config::VaultFile;
  static constexpr std::string_view name = "VaultFile";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("version", &VaultFile::version),
      required("salt", &VaultFile::salt),
      required("nonce", &VaultFile::nonce),
      required("ciphertext", &VaultFile::ciphertext),
  };
};
