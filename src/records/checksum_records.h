// File checksums: the result that the checksum commands answer and that a
// manifest request carries back. The metadata store and the viewers both use
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace tx::records {

struct ChecksumResult {
  std::string path;
  std::string algorithm;
  std::string hash;  // lower-case hexadecimal
  std::uint64_t size = 0;
  // None when no expected checksum was given, else whether it matched.
  std::optional<bool> verified;
  friend bool operator==(const ChecksumResult&, const ChecksumResult&) = default;
};

// The argument `request` of `save_checksum_manifest`.
struct SaveManifestRequest {
  std::string destination;
  std::vector<ChecksumResult> results;
};

// Appends the compact object; cannot fail.
void serialize_checksum_result(const ChecksumResult& result, std::string& out);
// The reply of `verify_checksum`.
std::string serialize_checksum_reply(ChecksumResult result);

// Both throw json::Error with the record rules' texts.
ChecksumResult read_checksum_result(const json::Value& value);
SaveManifestRequest read_save_manifest_request(const json::Value& value);

// The declaration position of the field `key` names, or none.
std::optional<std::size_t> identify_checksum_result_field(std::string_view key);

}  // namespace tx::records

template <>
struct tx::json::RecordTraits<tx::records::ChecksumResult> {
  using R = tx::records::ChecksumResult;
  static constexpr std::string_view name = "ChecksumResult";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("path", &R::path),
      required("algorithm", &R::algorithm),
      required("hash", &R::hash),
      required("size", &R::size),
      optional("verified", &R::verified),
  };
};

template <>
struct tx::json::RecordTraits<tx::records::SaveManifestRequest> {
  using R = tx::records::SaveManifestRequest;
  static constexpr std::string_view name = "SaveManifestRequest";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required<PathCodec>("destination", &R::destination),
      required("results", &R::results),
  };
};
