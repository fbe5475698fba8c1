/*
 * Pins the vault's base64 form, key derivation, authenticated encryption and secret buffer to
 * fixed values and exact errors. The known-answer tests compare whole hex strings, so a changed
 * parameter or output layout is noticed even when sealing and opening still agree with each other.
 * The round-trip test uses a random key and nonce and then alters one input at a time, expecting
 * the same refusal each time.
 */
#include "config/vault_cipher.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace tx::config {
namespace {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto byte : bytes) out += fmt::format("{:02x}", byte);
  return out;
}

TEST(VaultBase64, EncodesTheStandardPaddedForm) {
  // The lengths cover each possible amount of padding. The bytes fb ff split into 111110, 111111
  // and 1111 filled up with 00, or 62, 63 and 60, which brings in the two digits + and / before
  // the 8.
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(encode_base64(bytes_of(plain)), encoded);
    EXPECT_EQ(decode_base64_canonical(encoded), bytes_of(plain)) << encoded;
  }
  // 16 bytes leave one over after five groups of three, hence 24 characters with two padding
  // signs; 12 bytes divide evenly and need none.
  EXPECT_EQ(encode_base64(Bytes(16, 0x5A)).size(), 24u);
  EXPECT_TRUE(encode_base64(Bytes(16, 0x5A)).ends_with("=="));
  EXPECT_EQ(encode_base64(Bytes(12, 0x5A)).find('='), std::string::npos);
}

TEST(VaultBase64, RefusesEveryNonCanonicalForm) {
  // Strict decoding gives each byte string exactly one text. For the single byte of "Zg==", g is
  // 100000 and its last four bits are unused; h is 100001, so "Zh==" would be a second spelling of
  // the same byte.
  const std::string_view refused[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zg===",     // padding surplus
      "Zm8==",     // padding surplus
      "Zh==",      // trailing bits set
      "Zm9=",      // trailing bits set
      " Zg==",     // white space
      "Zg==\n",    // white space
      "Zm9 v",     // white space inside
      "-_8=",      // URL-safe alphabet
      "Zg==Zm8=",  // padding in the middle
      "====",      // padding alone
      "Z===",      // one digit cannot hold a byte
  };
  for (auto text : refused) EXPECT_FALSE(decode_base64_canonical(text).has_value()) << text;
  // The explicit length of 8 keeps the NUL bytes in the view; without it the text would end after
  // "Zm9v", which is valid.
  EXPECT_FALSE(decode_base64_canonical(std::string_view("Zm9v\0\0\0\0", 8)).has_value());
}

TEST(VaultKeyDerivation, MatchesAnIndependentArgon2idWithTheVaultParameters) {
  Bytes salt(16);
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i);
  // The password holds accented letters and an emoji as UTF-8, so the result depends on its exact
  // bytes.
  const auto key = derive_vault_key("p\xC3\xA4ssw\xC3\xB6rd \xF0\x9F\x94\x91", salt);
  ASSERT_TRUE(key.has_value()) << key.error().text();
  // Any change to the derivation's parameters changes this value, and a vault sealed under the
  // former key would no longer open with the same password.
  EXPECT_EQ(hex(key->bytes()), "511d4d73fc7fb6ed2c3055eee43d5ac2ac9ec16d6b38bfa9203baf3185b0dbcd");
  // No trimming and no normalisation of what was typed.
  EXPECT_NE(hex(derive_vault_key("p\xC3\xA4ssw\xC3\xB6rd \xF0\x9F\x94\x91 ", salt)->bytes()),
            hex(key->bytes()));
  // An empty password is not refused at this level.
  EXPECT_TRUE(derive_vault_key("", salt).has_value());
}

TEST(VaultKeyDerivation, ReportsInputsTheDerivationRefuses) {
  EXPECT_EQ(derive_vault_key("password", Bytes(4)).error().text(),
            "Failed to derive vault key: salt is too short");
  EXPECT_EQ(derive_vault_key("password", Bytes()).error().text(),
            "Failed to derive vault key: salt is too short");
  // A salt of 8 bytes is enough, while 4 bytes or none are too short.
  EXPECT_TRUE(derive_vault_key("password", Bytes(8)).has_value());
}

TEST(VaultGcm, MatchesTheStandardTestVectors) {
  const Bytes key(32), nonce(12);
  // The output is the ciphertext followed by the 16-byte tag: 16 bytes of input give 32 bytes, or
  // 64 hex digits, and empty input gives the tag alone.
  EXPECT_EQ(hex(*gcm_seal(key, nonce, Bytes(16))),
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  EXPECT_EQ(hex(*gcm_seal(key, nonce, Bytes())), "530f8afbc74536b9a963b4f1c4cb738b");
}

TEST(VaultGcm, OpensOnlyWhatItSealedUnderTheSameKeyAndNonce) {
  const Bytes key = random_bytes(32), nonce = random_bytes(12);
  const Bytes plaintext = bytes_of("{\"a\":\"b\"}");
  const Bytes sealed = *gcm_seal(key, nonce, plaintext);
  // The 9 bytes of plaintext grow by the 16 of the tag to 25.
  ASSERT_EQ(sealed.size(), plaintext.size() + kVaultTagBytes);
  const auto opened = gcm_open(key, nonce, sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->text(), "{\"a\":\"b\"}");

  Bytes other_key = key;
  // A single flipped bit in the key, and below in the nonce, must be enough for a refusal.
  other_key[0] ^= 1;
  Bytes other_nonce = nonce;
  other_nonce[11] ^= 1;
  // Denied, and only this, tells a caller the key does not open the vault.
  const Error wrong_key = Error::with_text(ErrorKind::Denied, "Invalid master password");
  EXPECT_EQ(gcm_open(other_key, nonce, sealed).error(), wrong_key);
  EXPECT_EQ(gcm_open(key, other_nonce, sealed).error(), wrong_key);
  // The first ciphertext byte, the first tag byte and the last tag byte, here at 0, 9 and 24, so
  // both parts are shown to be protected.
  for (std::size_t at : {std::size_t{0}, plaintext.size(), sealed.size() - 1}) {
    Bytes tampered = sealed;
    tampered[at] ^= 0x80;
    EXPECT_EQ(gcm_open(key, nonce, tampered).error(), wrong_key) << at;
  }
  // Input shorter than a tag cannot hold a sealed message; it gets the same error as a wrong key
  // and not one about its length.
  EXPECT_EQ(gcm_open(key, nonce, std::span(sealed).first(15)).error(), wrong_key);
  EXPECT_EQ(gcm_open(key, nonce, Bytes()).error(), wrong_key);
}

TEST(VaultGcm, RefusesKeysAndNoncesOfTheWrongLength) {
  const Error bad_key =
      Error::with_text(ErrorKind::Invalid, "Failed to initialize vault cipher: Invalid Length");
  // One byte too few and, on the next line, one too many: the key must be exactly 32 bytes, for
  // sealing as for opening.
  EXPECT_EQ(gcm_seal(Bytes(31), Bytes(12), Bytes()).error(), bad_key);
  EXPECT_EQ(gcm_open(Bytes(33), Bytes(12), Bytes(16)).error(), bad_key);
  // The wrong nonce length has the same text both ways but a different kind, Corrupt on opening
  // and Invalid on sealing. Comparing whole errors keeps the two from being swapped.
  EXPECT_EQ(gcm_open(Bytes(32), Bytes(16), Bytes(16)).error(),
            Error::with_text(ErrorKind::Corrupt, "Vault nonce is invalid"));
  EXPECT_EQ(gcm_seal(Bytes(32), Bytes(16), Bytes()).error(),
            Error::with_text(ErrorKind::Invalid, "Vault nonce is invalid"));
}

TEST(SecretBytes, CopiesAreIndependentAndShrinkingKeepsThePrefix) {
  SecretBytes original(bytes_of("secret-key"));
  SecretBytes copy = original;
  // Wiping the original after the copy would also empty the copy if the two shared a buffer.
  original.wipe();
  EXPECT_TRUE(original.empty());
  EXPECT_EQ(copy.text(), "secret-key");
  copy.shrink_to(6);
  EXPECT_EQ(copy.text(), "secret");
  SecretBytes moved = std::move(copy);
  EXPECT_EQ(moved.text(), "secret");
  // Assigns to an object that has just been moved from, which must leave it fully usable again.
  copy = moved;
  EXPECT_EQ(copy.text(), "secret");
}

}  // namespace
}  // namespace tx::config
