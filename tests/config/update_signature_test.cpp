/*
 * Checks packages against signatures and public keys, both passed as base64 of a small text file,
 * and compares the exact text of each refusal. The local verify() turns the result into an
 * optional string, so nullopt means accepted and one comparison covers both outcomes.
 * TestSigningKey makes genuine keys and signatures, which lets a test spoil one part at a time:
 * the package, the key, the key id, the trusted comment or the encoding. The strict base64 decoder
 * and the key in the default settings are tested on their own at the end.
 */
#include "config/update_signature.h"
#include "config/vault_cipher.h"

#include <gtest/gtest.h>

#include "config/update_settings.h"
#include "update_signing.h"

namespace tx::config {
namespace {

using test::bytes_of;
using test::encode_base64;
using test::TestSigningKey;

// The text the check refuses a package with; nothing when it accepts it.
std::optional<std::string> verify(std::span<const std::uint8_t> package,
                                  std::string_view signature, std::string_view key) {
  const auto checked = verify_update_package(package, signature, key);
  if (checked) return std::nullopt;
  return checked.error().text();
}

TEST(UpdateSignature, AcceptsThePackageItsKeySigned) {
  const TestSigningKey key;
  const auto package = bytes_of("#!new executable\x7f\x00 bytes");
  EXPECT_EQ(verify(package, key.signature_base64(package), key.public_key_base64()),
            std::nullopt);
  // The same package signed through its digest must be accepted too. The line after next makes
  // sure that this form still depends on the package's content.
  const auto prehashed = key.signature_base64(package, "timestamp:1", /*prehashed=*/true);
  EXPECT_EQ(verify(package, prehashed, key.public_key_base64()), std::nullopt);
  EXPECT_EQ(verify(bytes_of("other"), prehashed, key.public_key_base64()),
            "The update package signature is invalid.");
  // An empty package is signed like any other.
  const std::vector<std::uint8_t> empty;
  EXPECT_EQ(verify(empty, key.signature_base64(empty), key.public_key_base64()),
            std::nullopt);
}

TEST(UpdateSignature, RefusesWhatTheKeyDidNotSign) {
  const TestSigningKey key;
  // Both keys carry the default id but are generated separately, so the id matches and the refusal
  // has to come from the signature itself.
  const TestSigningKey other_key_same_id;
  // A different id is reported as another key, with its own text, and not as an invalid signature.
  const TestSigningKey other_id({9, 9, 9, 9, 9, 9, 9, 9});
  const auto package = bytes_of("the real package");
  // The same length as the real package, with only the last letter changed.
  const auto tampered = bytes_of("the real packagf");
  const auto signature = key.signature_base64(package);

  EXPECT_EQ(verify(tampered, signature, key.public_key_base64()),
            "The update package signature is invalid.");
  EXPECT_EQ(verify(package, signature, other_key_same_id.public_key_base64()),
            "The update package signature is invalid.");
  EXPECT_EQ(verify(package, signature, other_id.public_key_base64()),
            "The update package was signed with another key.");
}

// The global signature binds the trusted comment: editing the comment alone fails.
TEST(UpdateSignature, RefusesAnEditedTrustedComment) {
  const TestSigningKey key;
  const auto package = bytes_of("package");
  // Undoes the outer base64 layer to reach the text of the signature file, where the trusted
  // comment can be edited.
  const auto decoded = decode_base64_canonical(key.signature_base64(package, "timestamp:1"));
  ASSERT_TRUE(decoded);
  std::string file(decoded->begin(), decoded->end());
  // Both texts are 11 characters long, so nothing else in the file moves, and the package's own
  // signature stays genuine.
  file.replace(file.find("timestamp:1"), 11, "timestamp:2");
  EXPECT_EQ(verify(package, encode_base64(file), key.public_key_base64()),
            "The update signature's trusted comment is invalid.");
}

TEST(UpdateSignature, ReportsMalformedKeysAndSignatures) {
  const TestSigningKey key;
  const auto package = bytes_of("package");
  const auto good_signature = key.signature_base64(package);
  const auto good_key = key.public_key_base64();
  // "Ed12" is valid base64 for just 3 bytes, so parsing gets past the decoding and stops at the
  // length check. The same text serves as a malformed signature and as a malformed key.
  const std::string short_line =
      encode_base64("untrusted comment: x\n" + encode_base64("Ed12") + "\n");
  struct Case {
    std::string signature;
    std::string key;
    std::string text;
  };
  // Each row spoils one input and keeps the other good, so the text must name the right one. In
  // "QUJD=" the first four characters are already a full group, which makes the extra padding an
  // error.
  const Case cases[] = {
      {"not base64!", good_key, "The update signature could not be read: it is not base64 text"},
      {"QUJD=", good_key, "The update signature could not be read: it is not base64 text"},
      {encode_base64("untrusted comment: only\n"), good_key,
       "The update signature could not be read: the signature line is missing"},
      {encode_base64("untrusted comment: x\n***\n"), good_key,
       "The update signature could not be read: the signature line is not base64"},
      {short_line, good_key,
       "The update signature could not be read: the signature has the wrong length"},
      {good_signature, "@@@@", "The update public key could not be read: it is not base64 text"},
      {good_signature, short_line,
       "The update public key could not be read: the key has the wrong length"},
      {good_signature, "", "The update public key could not be read: the key line is missing"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify(package, c.signature, c.key), c.text) << c.signature;
  }
}

TEST(UpdateSignature, DecodesStrictBase64Only) {
  EXPECT_EQ(decode_base64_canonical(""), std::vector<std::uint8_t>{});
  // T, W and E stand for 19, 22 and 4, or 010011 010110 000100: the first 16 bits are the letters
  // M and a, and the two left over are zero.
  EXPECT_EQ(decode_base64_canonical("TWE="), bytes_of("Ma"));
  EXPECT_EQ(decode_base64_canonical("TQ=="), bytes_of("M"));
  // In order: padding too short, one digit that holds only 6 bits, a digit after padding, a space,
  // and padding in the middle.
  for (const char* bad : {"TQ=", "T===", "TQ=a", "TW E", "TWE=TWE="}) {
    EXPECT_EQ(decode_base64_canonical(bad), std::nullopt) << bad;
  }
}

// The shipped key is a well-formed key of the expected size.
TEST(UpdateSignature, ShippedPublicKeyParses) {
  const UpdaterSettings defaults;
  // A fixed length catches a lost or added character. The key line inside takes 56 characters, the
  // base64 of 2 tag, 8 id and 32 key bytes.
  EXPECT_EQ(defaults.pubkey.size(), 152u);
  EXPECT_TRUE(parse_update_public_key(defaults.pubkey).has_value());
}

}  // namespace
}  // namespace tx::config
