// The scan for pictures that look alike: a fingerprint per picture (from
// the cache when the file is unchanged), then clusters in which every
// member is close to every other, in Hamming distance and in aspect ratio.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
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
  // Calls `found` with every item below `before` whose hash lies within
  // `threshold` of any of `hashes` (an item may come more than once): the
  // queries of all of a picture's orientations in one walk, each node read
  // once for all. Items are inserted in ascending order, so the answer is
  // that of the tree as it was before `before` went in; a node's subtree
  // holds only items inserted after it, and is skipped whole.
  void query_any(std::span<const std::uint64_t> hashes, std::uint32_t threshold,
                 const std::function<void(std::uint32_t item)>& found,
                 std::uint32_t before = 0xFFFF'FFFF) const;

 private:
  static constexpr std::uint32_t kNone = 0xFFFF'FFFF;
  // 32 bytes, children as a chain of siblings in the same vector: a query
  // reads nearly every node when hashes are spread, so a node is one cache
  // line's half and needs no second read for its list of children.
  struct Node {
    std::uint64_t hash;
    std::uint32_t item;              // the first item with this hash
    std::uint32_t repeats = kNone;   // later ones: an index into `repeats_`
    std::uint32_t first_child = kNone;
    std::uint32_t next_sibling = kNone;
    std::uint8_t key = 0;            // the distance to the parent's hash
  };
  template <class Found>
  void visit_items(const Node& node, std::uint32_t before, Found&& found) const;
  // Stores the nodes again in breadth-first order, each node's children side
  // by side, so that a query reads them in runs rather than one by one.
  void lay_out_by_level();
  std::vector<Node> nodes_;
  std::size_t laid_out_ = 0;  // nodes at the last lay-out
  std::vector<std::vector<std::uint32_t>> repeats_;
};

// Whether `item` may join `cluster`: close to every member in aspect ratio
// and in distance; then the largest of those distances. Stops at the first
// member that fails.
std::optional<std::uint32_t> cluster_accepts(
    const std::vector<std::uint32_t>& cluster, const std::vector<ImageFingerprint>& items, std::uint32_t item,
    std::uint32_t threshold, double tolerance,
    std::uint32_t (*distance)(const ImageFingerprint&, const ImageFingerprint&));

// The order of a group's files: nearer to the leader first, then by path,
// component by component.
bool compare_similar_members(std::uint32_t distance_a, const std::string& path_a, std::uint32_t distance_b,
                             const std::string& path_b);

// 0 counts as 1, anything above 16 as 16.
std::uint32_t clamp_similarity_threshold(std::uint32_t threshold);
// The largest |ln a - ln b| of two close pictures' aspect ratios.
double aspect_tolerance(std::uint32_t threshold);
// 1 - min(d, 63) / 63 in 32-bit floating point.
float similarity_of_distance(std::uint32_t distance);

// The clusters in the order they opened, each with its members in the
// order they joined; `before_item` runs before each item and may stop the
// work. Exposed for tests that check it against brute force.
// The queries, the costly part, run on the workers ahead of the clustering
// (every hash is in the tree first; item j's query keeps the items before
// it); `hold` keeps them from claiming more, as a pause does.
Result<std::vector<std::vector<std::uint32_t>>> cluster_fingerprints(
    const std::vector<ImageFingerprint>& items, std::uint32_t threshold,
    std::uint32_t (*distance)(const ImageFingerprint&, const ImageFingerprint&),
    const std::function<Result<void>(std::uint32_t item)>& before_item = {}, const ScanWorkers& workers = {},
    const std::function<bool()>& hold = {});

Result<DuplicateScanResult> scan_similar_images(const DuplicateMediaScanRequest& request,
                                                const ImageSimilarityStrategy& strategy,
                                                media::DecodeGate& gate,
                                                std::uint32_t threshold, FingerprintCache* cache,
                                                bool rebuild,
                                                const operations::OperationControl* control,
                                                const ScanProgressContext& progress,
                                                const ScanWorkers& workers = {});

}  // namespace tx::duplicates
