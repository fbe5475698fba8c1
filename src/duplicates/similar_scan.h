// The scan for pictures that look alike: a fingerprint per picture (from
// the cache when the file is unchanged), then clusters in which every
// member is close to every other, in Hamming distance and in aspect ratio.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "duplicates/duplicate_scan_records.h"
#include "duplicates/fingerprint_cache.h"
#include "duplicates/image_fingerprints.h"
#include "duplicates/scan_progress.h"
#include "duplicates/scan_workers.h"
#include "operations/control_table.h"

namespace tx::duplicates {

// A search tree over 64-bit hashes by Hamming distance; nodes live in one
// vector and name their children by index.
class HammingBkTree {
 public:
  bool empty() const { return nodes_.empty(); }
  void insert(std::uint64_t hash, std::uint32_t item);
  // Adds every item whose hash lies within `threshold` of `hash`.
  void query(std::uint64_t hash, std::uint32_t threshold, std::unordered_set<std::uint32_t>& out) const;

 private:
  struct Node {
    std::uint64_t hash;
    std::vector<std::uint32_t> items;
    std::vector<std::pair<std::uint8_t, std::uint32_t>> children;  // distance, node index
  };
  std::vector<Node> nodes_;
};

// 0 counts as 1, anything above 16 as 16.
std::uint32_t clamp_similarity_threshold(std::uint32_t threshold);
// The largest |ln a - ln b| of two close pictures' aspect ratios.
double aspect_tolerance(std::uint32_t threshold);
// 1 - min(d, 63) / 63 in 32-bit floating point.
float similarity_of_distance(std::uint32_t distance);

// The clusters in the order they opened, each with its members in the
// order they joined; `before_item` runs before each item and may stop the
// work. Exposed for tests that check it against brute force.
Result<std::vector<std::vector<std::uint32_t>>> cluster_fingerprints(
    const std::vector<ImageFingerprint>& items, std::uint32_t threshold,
    std::uint32_t (*distance)(const ImageFingerprint&, const ImageFingerprint&),
    const std::function<Result<void>(std::uint32_t item)>& before_item = {});

Result<DuplicateScanResult> scan_similar_images(const DuplicateMediaScanRequest& request,
                                                const ImageSimilarityStrategy& strategy,
                                                media::DecodeGate& gate,
                                                std::uint32_t threshold, FingerprintCache* cache,
                                                bool rebuild,
                                                const operations::OperationControl* control,
                                                const ScanProgressContext& progress,
                                                const ScanWorkers& workers = {});

}  // namespace tx::duplicates
