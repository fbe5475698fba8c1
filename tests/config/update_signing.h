// A minisign-format signing key made by the test, to sign packages the way the
// release process does.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tx::test {

inline std::string encode_base64(std::span<const std::uint8_t> bytes) {
  // Four characters for every started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends: 10 bytes need 16 + 1 = 17.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                     static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this cuts it off.
  out.resize(static_cast<std::size_t>(length));
  return out;
}

inline std::string encode_base64(std::string_view text) {
  return encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// Each object generates its own Ed25519 key pair, but the key id is only a label chosen by the
// caller. Two objects made with the default id therefore share the id and not the key.
class TestSigningKey {
 public:
  explicit TestSigningKey(std::array<std::uint8_t, 8> key_id = {1, 2, 3, 4, 5, 6, 7, 8})
      : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free), key_id_(key_id) {
    if (!key_) throw std::runtime_error("Ed25519 key generation failed");
  }

  // Base64 of the two-line public key file, as the updater settings hold it.
  std::string public_key_base64() const {
    std::array<std::uint8_t, 32> raw{};
    std::size_t length = raw.size();
    EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &length);
    // The key line is the tag, the 8-byte id and the 32-byte key, 42 bytes in all. It is encoded
    // once as a line and again as part of the file text.
    std::vector<std::uint8_t> line{'E', 'd'};
    line.insert(line.end(), key_id_.begin(), key_id_.end());
    line.insert(line.end(), raw.begin(), raw.end());
    return encode_base64("untrusted comment: test key\n" + encode_base64(line) + "\n");
  }

  std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const {
    std::array<std::uint8_t, 64> signature{};
    std::size_t length = signature.size();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing, and OpenSSL accepts only a null
    // digest for it.
    EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get());
    // Ed25519 signs the whole message in a single call; its signature is 64 bytes and fills the
    // array exactly.
    EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size());
    return signature;
  }

  // Base64 of a whole signature file over package, with its trusted comment;
  // prehashed signs the package's BLAKE2b-512 digest ("ED").
  std::string signature_base64(std::span<const std::uint8_t> package,
                               std::string_view trusted_comment = "timestamp:1",
                               bool prehashed = false) const {
    std::array<std::uint8_t, 64> digest{};
    unsigned int digest_length = 0;
    // Computed in either mode but used only for the prehashed one, where the 64-byte digest is
    // signed in place of the package.
    EVP_Digest(package.data(), package.size(), digest.data(), &digest_length, EVP_blake2b512(),
               nullptr);
    const auto signature = prehashed ? sign(digest) : sign(package);
    // The second letter tells the verifier which form was signed: a small d for the package
    // itself, a capital D for its digest.
    std::vector<std::uint8_t> line{'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
    line.insert(line.end(), key_id_.begin(), key_id_.end());
    line.insert(line.end(), signature.begin(), signature.end());
    // The global signature covers the 64 signature bytes followed by the comment text without its
    // "trusted comment: " label: 75 bytes for "timestamp:1". Neither part can be exchanged without
    // breaking it.
    std::vector<std::uint8_t> bound(signature.begin(), signature.end());
    bound.insert(bound.end(), trusted_comment.begin(), trusted_comment.end());
    const auto global = sign(bound);
    // Four lines: a free comment, the signature line, the trusted comment and the global
    // signature. The whole text is then encoded once more.
    return encode_base64("untrusted comment: signature\n" + encode_base64(line) +
                         "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
                         encode_base64(global) + "\n");
  }

 private:
  // The deleter is a function pointer, so it has to be supplied along with the key.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
  std::array<std::uint8_t, 8> key_id_;
};

}  // namespace tx::test
