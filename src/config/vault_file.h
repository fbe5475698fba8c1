// The credential vault on disk: where "secrets.vault.json" is looked for,
// its JSON form, and how the set of secrets is sealed into it and opened.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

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
  std::expected<std::filesystem::path, std::string> config_dir;
  std::expected<std::filesystem::path, std::string> executable;
};

// The running executable, or the system's text of why it cannot be found.
std::expected<std::filesystem::path, std::string> running_executable_path();

// "secrets.vault.json" in the configuration directory: where every write goes.
std::expected<std::filesystem::path, std::string> primary_vault_file_path(
    const VaultLocator& locator);
// "secrets.vault.json" beside the executable, read while the primary is absent.
std::expected<std::filesystem::path, std::string> legacy_vault_file_path(
    const VaultLocator& locator);
// The primary path if an entry exists there, else the legacy one if an entry
// exists there, else the primary path.
std::expected<std::filesystem::path, std::string> vault_file_path(const VaultLocator& locator);

// An entry exists when its metadata can be read, whatever its kind.
bool vault_entry_exists(const std::filesystem::path& path);

// Nothing when no entry exists or the file is blank.
std::expected<std::optional<VaultFile>, std::string> read_vault_file(const VaultLocator& locator);
// Replaces the primary file as a whole (temporary file, flush, rename), mode 0600.
std::expected<void, std::string> write_vault_file(const VaultLocator& locator,
                                                  const VaultFile& file);

// The pretty-printed text of the file, without a final newline.
std::string format_vault_file(const VaultFile& file);
// The file's text as read: the JSON reader's error text on failure.
std::expected<VaultFile, std::string> parse_vault_file(std::string_view text);

std::expected<UnlockedVault, std::string> open_vault(std::string_view password,
                                                     const VaultFile& file);
// A fresh nonce per call.
std::expected<VaultFile, std::string> seal_vault(std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> salt,
                                                 const SecretMap& secrets);
// As seal_vault, with a nonce the caller drew.
std::expected<VaultFile, std::string> seal_vault_with_nonce(std::span<const std::uint8_t> key,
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
