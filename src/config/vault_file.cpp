/*
 * Finds, reads, seals and opens the vault's JSON file. Reading goes from the located path through
 * a UTF-8 and blank check to the JSON parser, and the mark returned with it describes the same
 * open file. Opening decodes the base64 fields, derives the key from the password and the file's
 * salt, then decrypts to a map of secrets; sealing runs the other way. Reads may fall back to the
 * file beside the executable while writes go to the configuration directory, so after a first
 * write the legacy file is no longer looked at.
 */
#include "config/vault_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/replace_file.h"
#include "json/json.h"
#include "json/utf8.h"
#include "platform/durable_write.h"
#include "platform/file_handle.h"

namespace tx::config {
namespace fs = std::filesystem;

// The old values are wiped before the map is assigned, as the assignment alone would free or reuse
// their strings without clearing them. The self check is needed: wiping first would otherwise
// empty the source as well.
UnlockedVault& UnlockedVault::operator=(const UnlockedVault& other) {
  if (this != &other) {
    wipe_secrets(secrets);
    key = other.key;
    salt = other.salt;
    secrets = other.secrets;
  }
  return *this;
}

UnlockedVault& UnlockedVault::operator=(UnlockedVault&& other) noexcept {
  if (this != &other) {
    // Without this the old values would be released with their text still in memory.
    wipe_secrets(secrets);
    key = std::move(other.key);
    salt = std::move(other.salt);
    secrets = std::move(other.secrets);
  }
  return *this;
}

UnlockedVault::~UnlockedVault() { wipe_secrets(secrets); }

// Only the values are secret: keys name connections and plugin entries.
void wipe_secrets(SecretMap& secrets) {
  // Clearing the map frees the strings but does not overwrite them, so the wipe has to come first.
  for (auto& entry : secrets) wipe_text(entry.second);
  secrets.clear();
}

namespace {

// Fills in the stamp and leaves the text empty for the caller to set. A time of 5 s and 7 ns
// becomes 5'000'000'007.
VaultFileMark mark_of(const fs::path& path, const struct stat& info) {
  VaultFileMark mark;
  mark.path = path;
  mark.device = info.st_dev;
  mark.inode = info.st_ino;
  mark.size = info.st_size;
  mark.mtime_ns = std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec;
  return mark;
}

// The whole file, with the stamp of the very file read.
Result<VaultFileMark> read_vault_file(const fs::path& path) {
  platform::FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return fail_errno(errno, path.string());
  struct stat info {};
  // Asks the open descriptor, not the path: a rename between the two calls would pair one file's
  // stamp with another file's text.
  if (::fstat(file.get(), &info) != 0) return fail_errno(errno, path.string());
  VaultFileMark mark = mark_of(path, info);
  std::string& text = mark.text;
  char buffer[16384];
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      // Saved before the wipe, since later calls may overwrite errno.
      const int error = errno;
      wipe_text(text);
      return fail_errno(error, path.string());
    }
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return mark;
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The scalar value of the well-formed sequence of `length` bytes at `at`.
char32_t decode_scalar(const unsigned char* at, std::size_t length) {
  if (length == 1) return at[0];
  // The mask keeps the payload bits of the lead byte, and each later byte adds six more. For E3 80
  // 80 the mask is 0x0F, leaving 3, which becomes 0xC0 and then 0x3000, the ideographic space.
  // Length 1 would get the wrong mask, hence the return above.
  char32_t value = at[0] & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (at[i] & 0x3F);
  return value;
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

}  // namespace

// Steps over whole characters from both ends. The result is a view into the caller's text and must
// not outlive it.
std::string_view trim_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    // The clip keeps a sequence cut short by the end of the text from being read past it.
    const std::size_t length = std::min(sequence_length(bytes[begin]), end - begin);
    if (!is_white_space(decode_scalar(bytes + begin, length))) break;
    begin += length;
  }
  while (end > begin) {
    // Walking backwards, bytes of the form 10xxxxxx are skipped until the lead byte. For "a"
    // followed by E3 80 80, start goes from 3 to 1, the space is recognised and end drops to 1.
    std::size_t start = end - 1;
    while (start > begin && (bytes[start] & 0xC0) == 0x80) --start;
    if (!is_white_space(decode_scalar(bytes + start, end - start))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

Result<fs::path> running_executable_path() {
  constexpr const char* kSelf = "/proc/self/exe";
  std::error_code error;
  // Linux appends " (deleted)" to this link once the program file is removed; the folder part,
  // which the legacy lookup uses, still stands.
  fs::path path = fs::read_symlink(kSelf, error);
  if (error) return fail_errno(error.value(), kSelf);
  return path;
}

Result<fs::path> primary_vault_file_path(const VaultLocator& locator) {
  return TX_TRY(locator.config_dir) / kVaultFileName;
}

Result<fs::path> legacy_vault_file_path(const VaultLocator& locator) {
  const fs::path& executable = TX_TRY(locator.executable);
  if (!executable.has_parent_path()) {
    return fail_text(ErrorKind::NotFound, "Could not determine executable directory");
  }
  return executable.parent_path() / kVaultFileName;
}

bool vault_entry_exists(const fs::path& path) {
  struct stat info {};
  // Follows links, so a dangling link counts as absent, and so does a path whose metadata cannot
  // be read for lack of permission.
  return ::stat(path.c_str(), &info) == 0;
}

Result<fs::path> vault_file_path(const VaultLocator& locator) {
  // Both paths are resolved before either is looked for, so a failure to name the executable fails
  // the call even when the primary file exists.
  fs::path primary = TX_TRY(primary_vault_file_path(locator));
  fs::path legacy = TX_TRY(legacy_vault_file_path(locator));
  if (vault_entry_exists(primary)) return primary;
  if (vault_entry_exists(legacy)) return legacy;
  return primary;
}

Result<VaultFile> parse_vault_file(std::string_view text) {
  try {
    return json::from_text<VaultFile>(text);
  } catch (const json::Error& error) {
    return fail_text(ErrorKind::Corrupt, error.what());
  }
}

Result<std::optional<MarkedVaultFile>> read_marked_vault_file(const VaultLocator& locator) {
  const fs::path path = TX_TRY(vault_file_path(locator));
  // Needed because vault_file_path names the primary path even when neither file exists.
  if (!vault_entry_exists(path)) return std::nullopt;
  VaultFileMark mark = TX_TRY(read_vault_file(path));
  // Has to precede the trim, whose decoder expects well-formed sequences.
  if (!json::is_valid_utf8(mark.text)) {
    return fail_text(ErrorKind::Corrupt, "stream did not contain valid UTF-8");
  }
  if (trim_white_space(mark.text).empty()) return std::nullopt;
  VaultFile file = TX_TRY(parse_vault_file(mark.text));
  return MarkedVaultFile{std::move(file), std::move(mark)};
}

Result<std::optional<VaultFile>> read_vault_file(const VaultLocator& locator) {
  std::optional<MarkedVaultFile> marked = TX_TRY(read_marked_vault_file(locator));
  if (!marked) return std::nullopt;
  return std::optional<VaultFile>(std::move(marked->file));
}

std::string format_vault_file(const VaultFile& file) {
  return json::to_text(file, json::Style::Indented);
}

// The sweep by name does not ask whether a writer is still running, so call it only under the
// vault's lock file. It is best effort: an unreadable folder ends it silently.
void remove_vault_leftovers(const fs::path& vault_path) {
  platform::remove_stale_temporaries(vault_path);
  // Earlier versions wrote through ".{vault name}.{anything}.tmp".
  const std::string prefix = "." + vault_path.filename().string() + ".";
  constexpr std::string_view kSuffix = ".tmp";
  std::error_code error;
  for (fs::directory_iterator entry(vault_path.parent_path(), error), end;
       !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    // The strict length test demands at least one character between prefix and suffix. For
    // "secrets.vault.json" they take 20 and 4 characters, so a match has 25 or more.
    if (name.size() <= prefix.size() + kSuffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(kSuffix)) {
      continue;
    }
    struct stat info {};
    // Looks at the entry itself, so a symbolic link is left alone instead of being judged by its
    // target.
    if (::lstat(entry->path().c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        info.st_uid == ::geteuid()) {
      ::unlink(entry->path().c_str());
    }
  }
}

Result<VaultFileMark> write_vault_file(const VaultLocator& locator, const VaultFile& file) {
  const fs::path path = TX_TRY(primary_vault_file_path(locator));
  TX_TRY(create_private_directories(path.parent_path()));
  remove_vault_leftovers(path);
  std::string text = format_vault_file(file);
  // The folder holds other stores too; only the vault itself is private.
  TX_TRY(platform::write_file_durably(path, text, 0600));
  // Callers hold the vault's lock file, so what is there now is this write.
  // Without a stamp the next change only reads the file once more.
  struct stat info {};
  VaultFileMark mark;
  if (::stat(path.c_str(), &info) == 0) mark = mark_of(path, info);
  // Set here as well, since a failed stat leaves the mark without a path.
  mark.path = path;
  mark.text = std::move(text);
  return mark;
}

namespace {

// The compact JSON object of the secrets; an empty vault is "{}".
SecretBytes plaintext_of(const SecretMap& secrets) {
  std::string text;
  json::append_text(text, secrets);
  SecretBytes plaintext(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  wipe_text(text);
  return plaintext;
}

}  // namespace

namespace {

struct DecodedVault {
  Bytes salt;
  Bytes nonce;
  Bytes sealed;
};

std::unexpected<Error> damaged_vault(std::string_view text) {
  return fail_text(ErrorKind::Corrupt, std::string(text));
}

// The order decides which text a damaged file reports.
Result<DecodedVault> decode_vault(const VaultFile& file) {
  auto salt = decode_base64_canonical(file.salt);
  if (!salt) return damaged_vault("Vault salt is invalid");
  auto nonce = decode_base64_canonical(file.nonce);
  if (!nonce) return damaged_vault(kVaultNonceInvalid);
  auto sealed = decode_base64_canonical(file.ciphertext);
  if (!sealed) return damaged_vault("Vault payload is invalid");
  return DecodedVault{std::move(*salt), std::move(*nonce), std::move(*sealed)};
}

Result<SecretMap> open_decoded(std::span<const std::uint8_t> key, const DecodedVault& vault) {
  // A key that does not fit fails here on the GCM tag, before any JSON is parsed.
  const SecretBytes plaintext = TX_TRY(gcm_open(key, vault.nonce, vault.sealed));
  try {
    return json::from_text<SecretMap>(plaintext.text());
  } catch (const json::Error&) {
    // The reader's message is dropped, unlike in parse_vault_file, because here it would describe
    // decrypted text.
    return damaged_vault("Vault data is corrupted");
  }
}

}  // namespace

Result<UnlockedVault> open_vault(std::string_view password, const VaultFile& file) {
  // Decoding comes first because derivation needs the salt, so a damaged field is reported without
  // deriving a key.
  DecodedVault decoded = TX_TRY(decode_vault(file));
  SecretBytes key = TX_TRY(derive_vault_key(password, decoded.salt));
  SecretMap secrets = TX_TRY(open_decoded(key.bytes(), decoded));
  return UnlockedVault(std::move(key), std::move(decoded.salt), std::move(secrets));
}

Result<SecretMap> open_vault_with_key(std::span<const std::uint8_t> key, const VaultFile& file) {
  // The salt must still decode although no key is derived from it. A file sealed under another
  // salt shows up as a key that does not open it.
  return open_decoded(key, TX_TRY(decode_vault(file)));
}

// The nonce must never have been used with this key before: GCM loses its protection when a pair
// repeats. The salt is only stored, so it has to be the one the key was derived from.
Result<VaultFile> seal_vault_with_nonce(std::span<const std::uint8_t> key,
                                        std::span<const std::uint8_t> salt,
                                        const SecretMap& secrets,
                                        std::span<const std::uint8_t> nonce) {
  if (key.size() != kVaultKeyBytes) return fail(vault_key_length_invalid());
  const SecretBytes plaintext = plaintext_of(secrets);
  const Bytes sealed = TX_TRY(gcm_seal(key, nonce, plaintext.bytes()));
  VaultFile file;
  file.version = 1;
  file.salt = encode_base64(salt);
  file.nonce = encode_base64(nonce);
  file.ciphertext = encode_base64(sealed);
  return file;
}

Result<VaultFile> seal_vault(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
                             const SecretMap& secrets) {
  // The key is checked before a nonce is drawn, as the cipher is set up first.
  if (key.size() != kVaultKeyBytes) return fail(vault_key_length_invalid());
  const Bytes nonce = random_bytes(kVaultNonceBytes);
  return seal_vault_with_nonce(key, salt, secrets, nonce);
}

}  // namespace tx::config
