// The fingerprint methods the duplicate scan knows, by the identity that its
// reply names in `algorithm`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "duplicates/duplicate_scan_records.h"

namespace tx::duplicates {

// The method a request without `algorithmId` asks for.
inline constexpr std::string_view kDefaultFingerprintAlgorithmId = "sha256-staged";

struct FingerprintAlgorithmIdentity {
  std::string_view id;
  std::uint32_t version;
  bool exact;
};

inline constexpr std::array kFingerprintAlgorithms{
    FingerprintAlgorithmIdentity{"sha256-staged", 1, true},
    FingerprintAlgorithmIdentity{"phash-dct64", 1, false},
    FingerprintAlgorithmIdentity{"dhash-gradient64", 1, false},
};

// The identity of the method named `id`; none for a method the scan does not know.
inline std::optional<FingerprintAlgorithm> find_fingerprint_algorithm(std::string_view id) {
  for (const FingerprintAlgorithmIdentity& known : kFingerprintAlgorithms) {
    if (known.id == id)
      return FingerprintAlgorithm{std::string(known.id), known.version, known.exact};
  }
  return std::nullopt;
}

}  // namespace tx::duplicates
