// The request and the reply of `scan_duplicate_media`: which folder to scan
// and how, and the groups of duplicate or similar files with the scan's
// counters and the fingerprint method that produced them.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "records/float32_codec.h"

namespace tx::duplicates {

// The identity of a fingerprint method (fingerprint_algorithms.h lists them).
struct DuplicateScanAlgorithm {
  std::string id;
  std::uint32_t version = 0;
  bool exact = false;  // exact duplicates, as opposed to similar pictures
  friend bool operator==(const DuplicateScanAlgorithm&, const DuplicateScanAlgorithm&) = default;
};
using FingerprintAlgorithm = DuplicateScanAlgorithm;

enum class MediaKind : std::uint8_t { Picture, Video };

// One member of a group. `similarity` is left out when it has no value.
struct DuplicateFile {
  std::string path;
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::string> modified;
  MediaKind media_kind = MediaKind::Picture;
  std::optional<float> similarity;
};
using DuplicateMediaFile = DuplicateFile;

// Exact duplicates carry no similarity, and then the key is left out.
struct DuplicateGroup {
  std::string id;  // "sha256:" and the content digest for exact duplicates
  std::uint64_t file_size = 0;
  std::uint64_t reclaimable_bytes = 0;
  std::vector<DuplicateFile> files;
  std::optional<float> similarity;
};

struct DuplicateScanStats {
  std::uint64_t scanned_files = 0;
  std::uint64_t media_files = 0;
  std::uint64_t candidate_files = 0;
  std::uint64_t hashed_files = 0;
  std::uint64_t cached_fingerprints = 0;
  std::uint64_t calculated_fingerprints = 0;
  std::uint64_t skipped_offline = 0;
  std::uint64_t errors = 0;
};

struct DuplicateScanResult {
  std::vector<DuplicateGroup> groups;
  DuplicateScanStats stats;
  DuplicateScanAlgorithm algorithm;
};

// The argument `request` of `scan_duplicate_media`.
struct DuplicateMediaScanRequest {
  std::string root;
  bool recursive = false;
  bool pictures = false;
  bool videos = false;
  bool include_cloud_files = false;
  std::optional<std::string> algorithm_id;  // none means "sha256-staged"
  std::optional<std::uint32_t> similarity_threshold;
  bool rebuild_fingerprints = false;
  std::string op_id;
  friend bool operator==(const DuplicateMediaScanRequest&,
                         const DuplicateMediaScanRequest&) = default;
};

// What keeping one file of `file_count` exact copies frees; stops at the
// largest count instead of wrapping.
constexpr std::uint64_t exact_group_reclaimable_bytes(std::uint64_t file_size,
                                                      std::uint64_t file_count) {
  if (file_count < 2) return 0;
  const std::uint64_t copies = file_count - 1;
  if (file_size != 0 && copies > std::numeric_limits<std::uint64_t>::max() / file_size) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return file_size * copies;
}

}  // namespace tx::duplicates

template <>
struct tx::json::RecordTraits<tx::duplicates::DuplicateScanAlgorithm> {
  using R = tx::duplicates::DuplicateScanAlgorithm;
  static constexpr std::string_view name = "DuplicateScanAlgorithm";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("version", &R::version),
      required("exact", &R::exact),
  };
};

template <>
struct tx::json::EnumTraits<tx::duplicates::MediaKind> {
  static constexpr std::array names{std::string_view{"picture"}, std::string_view{"video"}};
};

template <>
struct tx::json::RecordTraits<tx::duplicates::DuplicateFile> {
  using R = tx::duplicates::DuplicateFile;
  static constexpr std::string_view name = "DuplicateFile";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("path", &R::path),
      required("name", &R::name),
      required("size", &R::size),
      optional("modified", &R::modified),
      required("mediaKind", &R::media_kind),
      optional<records::Float32Codec>("similarity", &R::similarity).omitted_when_absent(),
  };
};

template <>
struct tx::json::RecordTraits<tx::duplicates::DuplicateGroup> {
  using R = tx::duplicates::DuplicateGroup;
  static constexpr std::string_view name = "DuplicateGroup";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("fileSize", &R::file_size),
      required("reclaimableBytes", &R::reclaimable_bytes),
      required("files", &R::files),
      optional<records::Float32Codec>("similarity", &R::similarity).omitted_when_absent(),
  };
};

template <>
struct tx::json::RecordTraits<tx::duplicates::DuplicateScanStats> {
  using R = tx::duplicates::DuplicateScanStats;
  static constexpr std::string_view name = "DuplicateScanStats";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("scannedFiles", &R::scanned_files),
      required("mediaFiles", &R::media_files),
      required("candidateFiles", &R::candidate_files),
      required("hashedFiles", &R::hashed_files),
      required("cachedFingerprints", &R::cached_fingerprints),
      required("calculatedFingerprints", &R::calculated_fingerprints),
      required("skippedOffline", &R::skipped_offline),
      required("errors", &R::errors),
  };
};

template <>
struct tx::json::RecordTraits<tx::duplicates::DuplicateScanResult> {
  using R = tx::duplicates::DuplicateScanResult;
  static constexpr std::string_view name = "DuplicateScanResult";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("groups", &R::groups),
      required("stats", &R::stats),
      required("algorithm", &R::algorithm),
  };
};

template <>
struct tx::json::RecordTraits<tx::duplicates::DuplicateMediaScanRequest> {
  using R = tx::duplicates::DuplicateMediaScanRequest;
  static constexpr std::string_view name = "DuplicateMediaScanRequest";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required<json::PathCodec>("root", &R::root),
      required("recursive", &R::recursive),
      required("pictures", &R::pictures),
      required("videos", &R::videos),
      required("includeCloudFiles", &R::include_cloud_files),
      optional("algorithmId", &R::algorithm_id),
      optional("similarityThreshold", &R::similarity_threshold),
      defaulted("rebuildFingerprints", &R::rebuild_fingerprints),
      required("opId", &R::op_id),
  };
};

namespace tx::duplicates {

// Append the record to `out`.
inline void serialize_duplicate_group(std::string& out, const DuplicateGroup& group) {
  json::append_text(out, group);
}
inline void serialize_duplicate_scan_stats(std::string& out, const DuplicateScanStats& stats) {
  json::append_text(out, stats);
}

// Writes the whole reply body of `scan_duplicate_media`.
inline std::string serialize_duplicate_scan_result(const DuplicateScanResult& result) {
  return json::to_text(result);
}

// The record, or the codec's error text; nothing of a failed read is kept.
inline Result<DuplicateMediaScanRequest> read_duplicate_media_scan_request(
    const json::Value& value) {
  return json::try_from_value<DuplicateMediaScanRequest>(value);
}

}  // namespace tx::duplicates
