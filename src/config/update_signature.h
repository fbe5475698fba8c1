// Update package signatures in the minisign format: Ed25519 over the package
// ("Ed"), or over its BLAKE2b-512 digest ("ED"), plus a global signature that
// binds the trusted comment to the package signature.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tx::config {

using KeyId = std::array<std::uint8_t, 8>;

struct UpdatePublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct UpdateSignature {
  bool prehashed = false;  // "ED": the package's BLAKE2b-512 digest was signed
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  // Both present or both absent.
  std::optional<std::string> trusted_comment;
  std::optional<std::array<std::uint8_t, 64>> global_signature;
};

// Both take the base64 form of the whole key or signature file; a file that
// cannot be read is Invalid.
Result<UpdatePublicKey> parse_update_public_key(std::string_view encoded);
Result<UpdateSignature> parse_update_signature(std::string_view encoded);

// Succeeds when the package is signed by the key; a package the key does not
// vouch for is Invalid, with the reason as its text.
Result<void> verify_update_package(std::span<const std::uint8_t> package,
                                   std::string_view signature_base64,
                                   std::string_view public_key_base64);

}  // namespace tx::config
