/*
 * Derives vault keys from passwords, seals and opens bytes with AES-256-GCM, and converts base64
 * strictly. A key from derive_vault_key goes to gcm_seal or gcm_open, which share start_gcm for
 * the length checks and setup and update_in_chunks for the data. Keys and opened plaintext travel
 * in SecretBytes, whose wiping also covers the early returns. Expected failures come back as
 * Result or an empty optional, while a failed random source or context allocation throws.
 */
#include "config/vault_cipher.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

namespace tx::config {

// The old bytes are wiped first, because assigning to the vector may free its buffer with the
// secret still in it. Without the self check, the wipe would also destroy the source.
SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    // Leaves the source empty by rule, as the standard does not promise it for every moved-from
    // vector.
    other.bytes_.clear();
  }
  return *this;
}

// A size at or above the current one changes nothing. The tail is wiped before the resize, since a
// later wipe() reaches only the bytes within size() and would miss it.
void SecretBytes::shrink_to(std::size_t size) {
  if (size >= bytes_.size()) return;
  OPENSSL_cleanse(bytes_.data() + size, bytes_.size() - size);
  bytes_.resize(size);
}

// OPENSSL_cleanse is used because a plain memset before a release may be optimized away. The
// capacity stays, so the buffer can be filled again.
void SecretBytes::wipe() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

void wipe_text(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

// Unequal lengths return at once; for equal lengths the time taken does not show where the first
// difference lies.
bool same_secret_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Bytes random_bytes(std::size_t count) {
  Bytes bytes(count);
  // OpenSSL's generator is seeded from getrandom(); it fails only when the
  // system cannot provide entropy at all, which no caller can recover from.
  if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
    throw std::runtime_error("the system's secure random source failed");
  }
  return bytes;
}

Result<SecretBytes> derive_vault_key(std::string_view password,
                                     std::span<const std::uint8_t> salt) {
  // An empty view may have a null data(); this byte gives Argon2 a real address to go with the
  // zero length.
  static constexpr std::uint8_t kNoBytes = 0;
  if (password.size() > UINT32_MAX) {
    return fail_text(ErrorKind::Invalid, "Failed to derive vault key: password is too long");
  }
  if (salt.size() > UINT32_MAX) {
    return fail_text(ErrorKind::Invalid, "Failed to derive vault key: salt is too long");
  }
  // Wiped by its destructor if the derivation fails below.
  SecretBytes key(kVaultKeyBytes);
  const int status = argon2id_hash_raw(
      kVaultKdfPasses, kVaultKdfMemoryKib, kVaultKdfLanes,
      password.empty() ? static_cast<const void*>(&kNoBytes) : password.data(), password.size(),
      salt.empty() ? &kNoBytes : salt.data(), salt.size(), key.data(), key.size());
  if (status == ARGON2_OK) return key;
  const char* reason = nullptr;
  ErrorKind kind = ErrorKind::Invalid;
  // Faults in the caller's input stay Invalid; others, such as memory that could not be allocated,
  // become Other with the library's own message.
  switch (status) {
    case ARGON2_SALT_TOO_SHORT: reason = "salt is too short"; break;
    case ARGON2_SALT_TOO_LONG: reason = "salt is too long"; break;
    case ARGON2_PWD_TOO_LONG: reason = "password is too long"; break;
    default:
      reason = argon2_error_message(status);
      kind = ErrorKind::Other;
      break;
  }
  return fail_text(kind, fmt::format("Failed to derive vault key: {}", reason));
}

namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet at compile time: 'A' gives 0 and '/' gives 63. The rest, '=' included,
// stays at -1, because 0 is already a valid digit.
constexpr std::array<std::int8_t, 256> make_base64_values() {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i) {
    values[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return values;
}
constexpr auto kBase64Values = make_base64_values();

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// NIST SP 800-38D: at most 2^39 - 256 bits of plaintext under one nonce.
constexpr std::uint64_t kGcmMaxPlaintext = (std::uint64_t{1} << 36) - 32;
// EVP takes int lengths; longer inputs go through in pieces.
constexpr std::size_t kUpdateChunk = std::size_t{1} << 30;

enum class Direction { Seal, Open };

constexpr std::string_view kSealFailed = "Failed to encrypt vault";

// The one answer to every failure in opening after the length checks of key and nonce, so a wrong
// password and altered bytes look the same to the caller.
std::unexpected<Error> unauthentic() {
  return fail_text(ErrorKind::Denied, std::string(kWrongMasterPassword));
}

std::unexpected<Error> seal_failed(ErrorKind kind = ErrorKind::Other) {
  return fail_text(kind, std::string(kSealFailed));
}

Result<CipherContext> start_gcm(Direction direction, std::span<const std::uint8_t> key,
                                std::span<const std::uint8_t> nonce) {
  if (key.size() != kVaultKeyBytes) return fail(vault_key_length_invalid());
  if (nonce.size() != kVaultNonceBytes) {
    // An opened nonce comes from the vault file; a sealing one from the caller.
    const ErrorKind kind = direction == Direction::Open ? ErrorKind::Corrupt : ErrorKind::Invalid;
    return fail_text(kind, std::string(kVaultNonceInvalid));
  }
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) throw std::bad_alloc();
  const int enc = direction == Direction::Seal ? 1 : 0;
  // The order matters: the cipher is chosen first, then its nonce length is set, and only then are
  // the key and nonce loaded, as the nonce is read at the length set before.
  if (EVP_CipherInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN,
                          static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data(), enc) != 1) {
    return direction == Direction::Seal ? seal_failed() : unauthentic();
  }
  return context;
}

// The output needs room for the whole input. A 2.5 GiB input goes through as 1, 1 and 0.5 GiB,
// each within an int; an empty input makes no EVP call and succeeds.
bool update_in_chunks(EVP_CIPHER_CTX* context, std::span<const std::uint8_t> input,
                      std::uint8_t* output) {
  while (!input.empty()) {
    const std::size_t piece = std::min(input.size(), kUpdateChunk);
    int written = 0;
    if (EVP_CipherUpdate(context, output, &written, input.data(), static_cast<int>(piece)) != 1) {
      return false;
    }
    output += written;
    input = input.subspan(piece);
  }
  return true;
}

}  // namespace

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  std::string text;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift : {18, 12, 6, 0}) text += kBase64Alphabet[(group >> shift) & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  // The missing bytes count as zero: 4D 61 becomes the group 4D6100 and is written "TWE=", while
  // 4D alone becomes "TQ==".
  if (rest > 0) {
    std::uint32_t group = bytes[i] << 16;
    if (rest == 2) group |= bytes[i + 1] << 8;
    text += kBase64Alphabet[(group >> 18) & 0x3F];
    text += kBase64Alphabet[(group >> 12) & 0x3F];
    text += rest == 2 ? kBase64Alphabet[(group >> 6) & 0x3F] : '=';
    text += '=';
  }
  return text;
}

std::optional<Bytes> decode_base64_canonical(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // A non-empty text has at least four characters here, so the second last one exists.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  Bytes bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Only the last group may be short; elsewhere all four characters must be digits, which
    // refuses padding in the middle.
    const std::size_t digits = last ? 4 - padding : 4;
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      std::int8_t value = 0;
      if (j < digits) {
        value = kBase64Values[static_cast<unsigned char>(text[i + j])];
        if (value < 0) return std::nullopt;  // '=' inside the text lands here too
      }
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    bytes.push_back(static_cast<std::uint8_t>(group >> 16));
    if (digits >= 3) bytes.push_back(static_cast<std::uint8_t>(group >> 8));
    if (digits == 4) bytes.push_back(static_cast<std::uint8_t>(group));
    // The bits a padded group leaves over must be zero in the canonical form.
    if ((digits == 2 && (group & 0xFFFF) != 0) || (digits == 3 && (group & 0xFF) != 0)) {
      // "TWE=" leaves a zero low byte and passes; "TWF=" gives 4D6140, whose leftover 40 is
      // refused. Otherwise two texts could stand for the same bytes.
      return std::nullopt;
    }
  }
  return bytes;
}

// A nonce must not be used twice with the same key, as GCM then loses both secrecy and
// authenticity; this function cannot detect it, so the caller must supply a new one.
Result<Bytes> gcm_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                       std::span<const std::uint8_t> plaintext) {
  const CipherContext context = TX_TRY(start_gcm(Direction::Seal, key, nonce));
  if (plaintext.size() > kGcmMaxPlaintext) return seal_failed(ErrorKind::TooLarge);
  Bytes sealed(plaintext.size() + kVaultTagBytes);
  // GCM's final step writes no bytes, so the tag can go directly behind the encrypted data: 100
  // bytes of plaintext give 116 sealed.
  int final_bytes = 0;
  if (!update_in_chunks(context.get(), plaintext, sealed.data()) ||
      EVP_EncryptFinal_ex(context.get(), sealed.data() + plaintext.size(), &final_bytes) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kVaultTagBytes),
                          sealed.data() + plaintext.size()) != 1) {
    return seal_failed();
  }
  return sealed;
}

Result<SecretBytes> gcm_open(std::span<const std::uint8_t> key,
                             std::span<const std::uint8_t> nonce,
                             std::span<const std::uint8_t> sealed) {
  const CipherContext context = TX_TRY(start_gcm(Direction::Open, key, nonce));
  // The lower bound is tested first, or the subtraction would wrap around. Exactly 16 bytes is
  // allowed: an empty plaintext whose tag is still checked.
  if (sealed.size() < kVaultTagBytes || sealed.size() - kVaultTagBytes > kGcmMaxPlaintext) {
    return unauthentic();
  }
  const auto encrypted = sealed.first(sealed.size() - kVaultTagBytes);
  auto tag = sealed.last(kVaultTagBytes);
  // One spare block: EVP may want room for a final block even in GCM.
  SecretBytes plaintext(encrypted.size() + 16);
  int final_bytes = 0;
  // The tag is given before decrypting; the plaintext is released only when
  // EVP's final step has compared it (in constant time).
  const bool authentic =
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                          const_cast<std::uint8_t*>(tag.data())) == 1 &&
      update_in_chunks(context.get(), encrypted, plaintext.data()) &&
      EVP_DecryptFinal_ex(context.get(), plaintext.data() + encrypted.size(), &final_bytes) == 1;
  // Returning here destroys the buffer, which wipes the unverified plaintext.
  if (!authentic) return unauthentic();
  // Drops the spare block, so the size equals that of the encrypted data.
  plaintext.shrink_to(encrypted.size());
  return plaintext;
}

}  // namespace tx::config
