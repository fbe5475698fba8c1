/*
 * Decrypts an AES-encrypted ZIP entry as a stream and checks it at the end. The opening function
 * consumes the salt and verifier, derives the keys and starts the cipher and MAC contexts before
 * it hands the source out. Reads then pull ciphertext, feed it to the MAC and XOR it with
 * generated keystream, until the data count runs out and the trailing code is compared. The stages
 * share the position of the raw source, so each must consume exactly its own bytes for the next to
 * start in the right place.
 */
#include "archive/winzip_aes_source.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace tx::archive {

namespace {

constexpr std::size_t kAesBlockBytes = 16;
constexpr std::size_t kAesVerifierBytes = 2;
constexpr std::size_t kAesAuthCodeBytes = 10;
constexpr int kAesKeyIterations = 1000;
// Keystream made ahead in one cipher call.
constexpr std::size_t kKeystreamBlocks = 256;

struct AesStrength {
  const EVP_CIPHER* (*cipher)();
  std::size_t key_bytes;
  std::size_t salt_bytes;
};

// The key length also fixes the salt length, which is half of it. An empty result makes the caller
// refuse the entry before it reads anything.
std::optional<AesStrength> aes_strength(std::uint16_t encryption) {
  switch (encryption) {
    case ZIP_EM_AES_128:
      return AesStrength{&EVP_aes_128_ecb, 16, 8};
    case ZIP_EM_AES_192:
      return AesStrength{&EVP_aes_192_ecb, 24, 12};
    case ZIP_EM_AES_256:
      return AesStrength{&EVP_aes_256_ecb, 32, 16};
    default:
      return std::nullopt;
  }
}

Error aes_truncated() { return Error::with_text(ErrorKind::Corrupt, "Encrypted archive entry is truncated"); }
Error aes_failure() { return Error::with_text(ErrorKind::Other, "AES decryption failed"); }

// Loops because a source may deliver fewer bytes than asked for. A read of 0 before the field is
// full means the entry ended early.
Result<void> read_aes_field(MemberSource& from, std::span<std::uint8_t> into) {
  for (std::size_t have = 0; have < into.size();) {
    const std::size_t got = TX_TRY(from.read(into.subspan(have)));
    if (got == 0) return fail(aes_truncated());
    have += got;
  }
  return {};
}

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
struct MacFree {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacContextFree {
  void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

// AES in WinZip's counter mode (a little-endian block counter from 1) over
// the data, HMAC-SHA1 over the encrypted data; the data must never be read
// past its end, where libzip would answer its own CRC comparison.
class WinzipAesSource final : public MemberSource {
 public:
  WinzipAesSource(std::unique_ptr<MemberSource> raw, std::uint64_t data_bytes)
      : raw_(std::move(raw)), remaining_(data_bytes), keystream_(kKeystreamBlocks * kAesBlockBytes) {}

  // Must succeed before the first read. `keys` holds the encryption key, then an authentication
  // key of equal length: for AES-256, bytes 0-31 and 32-63.
  Result<void> start(const AesStrength& strength, std::span<const std::uint8_t> keys) {
    cipher_.reset(EVP_CIPHER_CTX_new());
    // ECB encryption of counter blocks yields the keystream, so the cipher runs in the encrypt
    // direction even though the data is being decrypted. Without padding, output is as long as
    // input.
    if (!cipher_ || EVP_EncryptInit_ex(cipher_.get(), strength.cipher(), nullptr, keys.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(cipher_.get(), 0) != 1)
      return fail(aes_failure());
    const std::unique_ptr<EVP_MAC, MacFree> hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!hmac) return fail(aes_failure());
    mac_.reset(EVP_MAC_CTX_new(hmac.get()));
    char digest[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    const auto auth_key = keys.subspan(strength.key_bytes, strength.key_bytes);
    if (!mac_ || EVP_MAC_init(mac_.get(), auth_key.data(), auth_key.size(), params) != 1)
      return fail(aes_failure());
    return {};
  }

  // Plaintext goes out before the authentication code is checked, so a caller has to read on until
  // 0 or an error to know the data is intact. An empty buffer also gives 0, but says nothing about
  // the end.
  Result<std::size_t> read(std::span<std::uint8_t> into) override {
    if (into.empty()) return std::size_t{0};
    if (remaining_ == 0) {
      if (!authenticated_) TX_TRY(authenticate());
      return std::size_t{0};
    }
    // Capped at the data still left, so the authentication code behind it is never decrypted as
    // data.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), remaining_));
    const std::size_t got = TX_TRY(raw_->read(into.first(want)));
    if (got == 0) return fail(aes_truncated());
    // The MAC covers ciphertext, so this has to precede the XOR, which overwrites the same buffer.
    if (EVP_MAC_update(mac_.get(), into.data(), got) != 1) return fail(aes_failure());
    for (std::size_t i = 0; i < got; ++i) {
      // Leftover keystream carries over between reads: after a 10-byte read, the next one
      // continues at keystream byte 10.
      if (used_ == keystream_.size()) TX_TRY(refill_keystream());
      into[i] ^= keystream_[used_++];
    }
    remaining_ -= got;
    return got;
  }

 private:
  Result<void> refill_keystream() {
    std::array<std::uint8_t, kKeystreamBlocks * kAesBlockBytes> counters{};
    for (std::size_t block = 0; block < kKeystreamBlocks; ++block) {
      // Adds one with carry from the lowest byte up: FF 00 becomes 00 01, that is 255 to 256.
      // Incrementing before the copy makes the first block number 1.
      for (std::uint8_t& byte : counter_)
        if (++byte != 0) break;
      std::copy(counter_.begin(), counter_.end(), counters.begin() + block * kAesBlockBytes);
    }
    int written = 0;
    if (EVP_EncryptUpdate(cipher_.get(), keystream_.data(), &written, counters.data(),
                          static_cast<int>(counters.size())) != 1 ||
        static_cast<std::size_t>(written) != keystream_.size())
      return fail(aes_failure());
    used_ = 0;
    return {};
  }

  // Runs once the data is used up, when the raw source stands at the stored code. An entry without
  // data gets here on its first read.
  Result<void> authenticate() {
    std::array<std::uint8_t, kAesAuthCodeBytes> stored{};
    TX_TRY(read_aes_field(*raw_, stored));
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> computed{};
    std::size_t length = 0;
    if (EVP_MAC_final(mac_.get(), computed.data(), &length, computed.size()) != 1 || length < stored.size())
      return fail(aes_failure());
    // Compares just the first 10 bytes of the 20-byte SHA-1 result, as the entry stores no more.
    if (CRYPTO_memcmp(computed.data(), stored.data(), stored.size()) != 0)
      return fail_text(ErrorKind::Corrupt, "CRC error");
    authenticated_ = true;
    return {};
  }

  std::unique_ptr<MemberSource> raw_;
  std::uint64_t remaining_;
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> cipher_;
  std::unique_ptr<EVP_MAC_CTX, MacContextFree> mac_;
  std::array<std::uint8_t, kAesBlockBytes> counter_{};
  std::vector<std::uint8_t> keystream_;
  // Starts at the end of the buffer, so the first data byte triggers a refill.
  std::size_t used_ = kKeystreamBlocks * kAesBlockBytes;
  bool authenticated_ = false;
};

}  // namespace

Result<std::unique_ptr<MemberSource>> open_winzip_aes(std::unique_ptr<MemberSource> encrypted,
                                                      std::uint16_t encryption, std::uint64_t packed,
                                                      std::string_view password) {
  const auto strength = aes_strength(encryption);
  if (!strength) return fail_text(ErrorKind::Unsupported, "Encryption method not supported");
  // Bytes that are not data: 16 + 2 + 10 = 28 for AES-256, so a `packed` of 100 leaves 72 bytes of
  // data. The check below keeps that subtraction from wrapping.
  const std::size_t framing = strength->salt_bytes + kAesVerifierBytes + kAesAuthCodeBytes;
  if (packed < framing) return fail(aes_truncated());

  // Sized for the longest salt; AES-128 fills just 8 + 2 bytes of it.
  std::array<std::uint8_t, 16 + kAesVerifierBytes> header{};
  const auto salt = std::span(header).first(strength->salt_bytes);
  const auto verifier = std::span(header).subspan(strength->salt_bytes, kAesVerifierBytes);
  TX_TRY(read_aes_field(*encrypted, std::span(header).first(strength->salt_bytes + kAesVerifierBytes)));

  // The encryption key, the authentication key, then the verifier.
  std::array<std::uint8_t, 2 * 32 + kAesVerifierBytes> keys{};
  const std::size_t key_material = 2 * strength->key_bytes + kAesVerifierBytes;
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), kAesKeyIterations, EVP_sha1(),
                        static_cast<int>(key_material), keys.data()) != 1)
    return fail(aes_failure());
  // Two bytes let about one wrong password in 65,536 through; the authentication code then fails
  // at the end of the data.
  const bool verified = CRYPTO_memcmp(keys.data() + 2 * strength->key_bytes, verifier.data(), kAesVerifierBytes) == 0;
  auto source = std::make_unique<WinzipAesSource>(std::move(encrypted), packed - framing);
  // The result is held back rather than returned at once, so the keys are wiped whether or not the
  // start succeeded.
  auto started = verified ? source->start(*strength, std::span(keys).first(key_material)) : Result<void>{};
  OPENSSL_cleanse(keys.data(), keys.size());
  if (!verified) return fail_text(ErrorKind::Denied, "Wrong password provided");
  TX_TRY(std::move(started));
  return std::unique_ptr<MemberSource>(std::move(source));
}

}  // namespace tx::archive
