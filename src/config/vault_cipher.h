// The vault's cryptography: the master-password key derivation (Argon2id),
// the authenticated cipher (AES-256-GCM), strict base64 and a byte buffer
// for key material that is wiped when it goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tx::config {

inline constexpr std::size_t kVaultKeyBytes = 32;
inline constexpr std::size_t kVaultSaltBytes = 16;
inline constexpr std::size_t kVaultNonceBytes = 12;
inline constexpr std::size_t kVaultTagBytes = 16;

// Argon2id parameters of the vault key; changing any of them makes every
// existing vault unreadable.
inline constexpr std::uint32_t kVaultKdfMemoryKib = 19456;
inline constexpr std::uint32_t kVaultKdfPasses = 2;
inline constexpr std::uint32_t kVaultKdfLanes = 1;

using Bytes = std::vector<std::uint8_t>;

// Key material and decrypted plaintext: copies are deep, and every copy is
// overwritten before its memory is released.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(const SecretBytes& other) = default;
  SecretBytes(SecretBytes&& other) noexcept = default;
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { wipe(); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::string_view text() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  // Shortens without reallocating, wiping the bytes dropped.
  void shrink_to(std::size_t size);
  void wipe();

 private:
  std::vector<std::uint8_t> bytes_;
};

// Overwrites a text's bytes (a password copy, a secret) before it is freed.
void wipe_text(std::string& text);

// A password or secret value received as text, wiped when it goes.
class SecretText {
 public:
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe_text(text_); }
  const std::string& get() const { return text_; }

 private:
  std::string text_;
};

// Constant-time equality of two keys.
bool same_secret_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// From the operating system's cryptographically secure source.
Bytes random_bytes(std::size_t count);

// The vault key from the password's UTF-8 bytes as received and the salt;
// failures read "Failed to derive vault key: {}".
Result<SecretBytes> derive_vault_key(std::string_view password, std::span<const std::uint8_t> salt);

// RFC 4648 standard alphabet, written padded.
std::string encode_base64(std::span<const std::uint8_t> bytes);
// Only the canonical form is accepted: no white space, no URL-safe letters,
// exactly the padding the length needs, zero trailing bits.
std::optional<Bytes> decode_base64_canonical(std::string_view text);

// The cipher's failures carry the vault's texts. A key of the wrong length is
// Invalid, a nonce of the wrong length Corrupt when opening (it was read from
// the vault file) and Invalid when sealing; sealed bytes that the key does not open (a wrong
// password, or bytes changed since) are Denied with "Invalid master
// password", and nothing else is; a plaintext the cipher cannot seal is
// TooLarge or Other with "Failed to encrypt vault".
inline constexpr std::string_view kVaultKeyLengthInvalid =
    "Failed to initialize vault cipher: Invalid Length";
inline constexpr std::string_view kVaultNonceInvalid = "Vault nonce is invalid";
inline constexpr std::string_view kWrongMasterPassword = "Invalid master password";

inline Error vault_key_length_invalid() {
  return Error::with_text(ErrorKind::Invalid, std::string(kVaultKeyLengthInvalid));
}

// The encrypted bytes followed by the 16-byte tag; no associated data.
Result<Bytes> gcm_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                       std::span<const std::uint8_t> plaintext);
// The tag is checked before the plaintext is handed out; a failed check
// wipes whatever was decrypted.
Result<SecretBytes> gcm_open(std::span<const std::uint8_t> key,
                             std::span<const std::uint8_t> nonce,
                             std::span<const std::uint8_t> sealed);

}  // namespace tx::config
