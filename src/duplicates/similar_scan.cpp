/*
 * Finds groups of pictures that look alike. Candidates in path order first go to the fingerprint
 * cache, the rest are decoded and fingerprinted, and all fingerprints are then clustered and
 * turned into sorted groups. Workers may compute snapshots, fingerprints and neighbour queries
 * ahead of time, but the scan's thread takes the answers in index order and alone changes
 * counters, clusters and results. Three numberings are in play: candidates, pending records and
 * items, where items leave out pictures that failed. A tree over hashes by Hamming distance is
 * implemented here as well.
 */
#include "duplicates/similar_scan.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <limits>
#include <optional>

#include "duplicates/analysis_control.h"
#include "duplicates/hamming_block_index.h"
#include "duplicates/media_candidates.h"

namespace tx::duplicates {
namespace {

// At most one of the two optionals is set: `cached` after a cache hit, `snapshot` after a miss.
// Both stay empty without a cache or when the snapshot or lookup failed; such a picture is still
// fingerprinted but not stored.
struct Record {
  std::size_t candidate;
  std::optional<ImageFingerprint> cached;
  std::optional<FileSnapshot> snapshot;
};

// A pending picture's fingerprint and, when the cache gave a snapshot,
// whether the file still matches it.
struct Fingerprinted {
  Result<ImageFingerprint> fingerprint;
  std::optional<Result<bool>> unchanged;
};

// A picture that has a fingerprint. Clusters name items by position in the item list, and
// `candidate` leads back to the path and size.
struct Item {
  std::size_t candidate;
  ImageFingerprint fingerprint;
};

// The difference of logarithms depends on the ratio of the two values, so swapping them changes
// nothing. 4:3 against 3:2 differs by about 0.118: refused at a tolerance of 0.08, accepted at
// 0.18.
bool aspects_close(double a, double b, double tolerance) {
  return std::fabs(std::log(a) - std::log(b)) <= tolerance;
}

}  // namespace

// Walks down from the root, at each node following the child whose key equals the distance to that
// node, until the hash is found or no such child exists. An equal hash adds to the node's repeats
// instead of a new node, so a child's key is at least 1. Items must arrive in ascending order,
// because queries with a `before` limit rely on it.
void HammingBkTree::insert(std::uint64_t hash, std::uint32_t item) {
  const auto index = static_cast<std::uint32_t>(nodes_.size());
  if (nodes_.empty()) {
    nodes_.push_back(Node{.hash = hash, .item = item});
    return;
  }
  std::uint32_t at = 0;
  for (;;) {
    Node& node = nodes_[at];
    if (node.hash == hash) {
      if (node.repeats == kNone) {
        node.repeats = static_cast<std::uint32_t>(repeats_.size());
        repeats_.emplace_back();
      }
      repeats_[node.repeats].push_back(item);
      return;
    }
    const auto d = static_cast<std::uint8_t>(std::popcount(hash ^ node.hash));
    std::uint32_t child = node.first_child;
    while (child != kNone && nodes_[child].key != d) child = nodes_[child].next_sibling;
    if (child == kNone) {
      // Newest first: extending the chain is one write.
      const std::uint32_t older = node.first_child;
      // Linked before the push, because push_back may move the vector's storage and leave `node`
      // dangling. `index` is the place the new node is about to take.
      node.first_child = index;
      nodes_.push_back(Node{.hash = hash, .item = item, .next_sibling = older, .key = d});
      // Whenever the tree has doubled: linear work in all, spread thin.
      if (nodes_.size() >= 2 * laid_out_ && nodes_.size() >= 1024) lay_out_by_level();
      return;
    }
    at = child;
  }
}

// Copies the tree breadth first, with `ordered` serving as both queue and result. A copied node
// keeps its old child index until the loop reaches it, which is why `nodes_` stays untouched until
// the end. Indexes into `repeats_` are copied along and remain valid.
void HammingBkTree::lay_out_by_level() {
  std::vector<Node> ordered;
  ordered.reserve(nodes_.capacity());
  ordered.push_back(nodes_[0]);
  ordered[0].next_sibling = kNone;
  for (std::size_t at = 0; at < ordered.size(); ++at) {
    const std::uint32_t old_first = ordered[at].first_child;
    if (old_first == kNone) continue;
    ordered[at].first_child = static_cast<std::uint32_t>(ordered.size());
    for (std::uint32_t child = old_first; child != kNone; child = nodes_[child].next_sibling) {
      ordered.push_back(nodes_[child]);
      // Points at the slot the next sibling will fill; after the last child the link is replaced
      // by the end mark.
      ordered.back().next_sibling = static_cast<std::uint32_t>(ordered.size());
    }
    ordered.back().next_sibling = kNone;
  }
  nodes_ = std::move(ordered);
  laid_out_ = nodes_.size();
}

// The node's first item is reported without a check against `before`: query_any never puts a node
// on the stack whose first item is not below it.
template <class Found>
void HammingBkTree::visit_items(const Node& node, std::uint32_t before, Found&& found) const {
  found(node.item);
  if (node.repeats != kNone) {
    for (const std::uint32_t item : repeats_[node.repeats]) {
      if (item >= before) break;  // ascending
      found(item);
    }
  }
}

void HammingBkTree::query(std::uint64_t hash, std::uint32_t threshold,
                          std::unordered_set<std::uint32_t>& out) const {
  query_any(std::span(&hash, 1), threshold, [&](std::uint32_t item) { out.insert(item); });
}

// Built twice, and the processor picks at load time: without its population
// count instruction a 64-bit count is a call into the compiler's library,
// which costs more than the rest of a node's visit.
[[gnu::target_clones("popcnt", "default")]] void HammingBkTree::query_any(
    std::span<const std::uint64_t> hashes, std::uint32_t threshold,
    const std::function<void(std::uint32_t item)>& found, std::uint32_t before) const {
  // The root holds the first item inserted, hence the lowest, so if it is not below `before` no
  // other item is.
  if (nodes_.empty() || hashes.empty() || nodes_[0].item >= before) return;
  using KeyMask = unsigned __int128;  // bit k: a child at distance k may hold a match
  // No two 64-bit hashes differ in more than 64 bits, so a larger threshold means the same, and
  // the cap keeps e + t from overflowing.
  const std::uint32_t t = std::min<std::uint32_t>(threshold, 64);
  std::vector<std::uint32_t> stack{0};
  while (!stack.empty()) {
    const Node& node = nodes_[stack.back()];
    stack.pop_back();
    KeyMask wanted = 0;
    std::uint32_t nearest = 64;
    for (const std::uint64_t hash : hashes) {
      const auto e = static_cast<std::uint32_t>(std::popcount(hash ^ node.hash));
      nearest = std::min(nearest, e);
      // By the triangle inequality only children at e - t ... e + t can
      // hold a hash within t of this one.
      const std::uint32_t low = e > t ? e - t : 0;
      const std::uint32_t high = std::min<std::uint32_t>(e + t, 64);
      // Sets bits low to high. With e = 10 and t = 3 they are 7 to 13: seven ones shifted by 7.
      // Distances 0 to 64 need 65 bits, which is why the mask is wider than 64.
      wanted |= ((KeyMask{1} << (high - low + 1)) - 1) << low;
    }
    // One hash within the threshold is enough, and the node's items are reported once however many
    // hashes match.
    if (nearest <= t) visit_items(node, before, found);
    for (std::uint32_t child = node.first_child; child != kNone; child = nodes_[child].next_sibling) {
      if (((wanted >> nodes_[child].key) & 1) && nodes_[child].item < before) stack.push_back(child);
    }
  }
}

// The cheaper ratio test comes before the distance. An empty cluster would accept with 0, but
// clusters here are opened with a member.
std::optional<std::uint32_t> cluster_accepts(
    const std::vector<std::uint32_t>& cluster, const std::vector<ImageFingerprint>& items, std::uint32_t item,
    std::uint32_t threshold, double tolerance,
    std::uint32_t (*distance)(const ImageFingerprint&, const ImageFingerprint&)) {
  std::uint32_t largest = 0;
  for (const std::uint32_t member : cluster) {
    if (!aspects_close(items[item].aspect_ratio, items[member].aspect_ratio, tolerance)) return std::nullopt;
    const std::uint32_t d = distance(items[item], items[member]);
    if (d > threshold) return std::nullopt;
    largest = std::max(largest, d);
  }
  return largest;
}

bool compare_similar_members(std::uint32_t distance_a, const std::string& path_a, std::uint32_t distance_b,
                             const std::string& path_b) {
  if (distance_a != distance_b) return distance_a < distance_b;
  return path_components_less(path_a, path_b);
}

std::uint32_t clamp_similarity_threshold(std::uint32_t threshold) {
  return std::clamp<std::uint32_t>(threshold, 1, 16);
}

// The steps allow the ratios to differ by a factor of about 1.08, 1.20 and 1.42: 4:3 and 16:9,
// about 0.288 apart, can meet only from threshold 9 up.
double aspect_tolerance(std::uint32_t threshold) {
  if (threshold < 5) return 0.08;
  if (threshold < 9) return 0.18;
  return 0.35;
}

// Distance 0 gives 1, distance 9 about 0.857, and both 63 and 64 give 0, so the result never goes
// negative.
float similarity_of_distance(std::uint32_t distance) {
  const float d = static_cast<float>(std::min<std::uint32_t>(distance, 63));
  return 1.0f + d / -63.0f;
}

// Greedy clustering in item order: each item joins the accepting cluster whose farthest member is
// nearest, or opens its own. Earlier items are never moved, so the result depends on the order of
// `items`. Members ascend within a cluster.
Result<std::vector<std::vector<std::uint32_t>>> cluster_fingerprints(
    const std::vector<ImageFingerprint>& items, std::uint32_t threshold,
    std::uint32_t (*distance)(const ImageFingerprint&, const ImageFingerprint&),
    const std::function<Result<void>(std::uint32_t item)>& before_item, const ScanWorkers& workers,
    const std::function<bool()>& hold) {
  std::vector<std::vector<std::uint32_t>> clusters;
  std::vector<std::uint32_t> cluster_of(items.size());
  const double tolerance = aspect_tolerance(threshold);
  std::vector<HammingBlockIndex::Entry> entries;
  entries.reserve(items.size() * 8);
  for (std::uint32_t j = 0; j < items.size(); ++j) {
    // Each hash of a picture is its own entry under the same item number, so a match through any
    // of them finds the picture.
    for (const std::uint64_t hash : items[j].hashes) entries.push_back({hash, j});
  }
  const HammingBlockIndex index(entries, threshold);
  entries = {};
  // The earlier items near item j, each once.
  core::OrderedWorkAhead<std::vector<std::uint32_t>> near_earlier(
      workers.post, workers.count, workers.window(), items.size(),
      [&](std::size_t j) {
        std::vector<std::uint32_t> found;
        index.query_any(items[j].hashes, [&](std::uint32_t other) { found.push_back(other); },
                        static_cast<std::uint32_t>(j));
        std::ranges::sort(found);
        found.erase(std::ranges::unique(found).begin(), found.end());
        return found;
      },
      hold);
  std::vector<std::uint32_t> candidates;
  for (std::uint32_t j = 0; j < items.size(); ++j) {
    if (before_item) TX_TRY(before_item(j));
    candidates.clear();
    // Neighbours are turned into their clusters here, on the scan's thread, since `cluster_of` is
    // filled in for all items before j by now. If neighbours 3 and 7 are in cluster 1 and 9 is in
    // cluster 0, the clusters to test are 0 and 1.
    for (const std::uint32_t other : near_earlier.take(j)) candidates.push_back(cluster_of[other]);
    std::ranges::sort(candidates);
    const auto [first, last] = std::ranges::unique(candidates);
    candidates.erase(first, last);

    // One near member only nominates a cluster; all its members are then checked. With largest
    // distances 6 in cluster 0 and 4 in cluster 2, the item joins cluster 2.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> best;  // cluster, largest distance
    for (const std::uint32_t cluster : candidates) {
      const std::optional<std::uint32_t> largest =
          cluster_accepts(clusters[cluster], items, j, threshold, tolerance, distance);
      // Candidates ascend, so a tie keeps the older cluster.
      if (largest && (!best || *largest < best->second)) best = std::pair{cluster, *largest};
    }
    if (best) {
      clusters[best->first].push_back(j);
      cluster_of[j] = best->first;
    } else {
      cluster_of[j] = static_cast<std::uint32_t>(clusters.size());
      clusters.push_back({j});
    }
  }
  return clusters;
}

// Fails on a bad root, on cancellation or on another error passed up by a helper. Trouble with a
// single picture drops that picture, and cache trouble merely costs the reuse of a fingerprint.
Result<DuplicateScanResult> scan_similar_images(const DuplicateMediaScanRequest& request,
                                                const ImageSimilarityStrategy& strategy,
                                                media::DecodeGate& gate,
                                                std::uint32_t threshold, FingerprintCache* cache,
                                                bool rebuild,
                                                const operations::OperationControl* control,
                                                const ScanProgressContext& progress,
                                                const ScanWorkers& workers) {
  if (!is_existing_absolute_folder(request.root))
    return fail_text(ErrorKind::Invalid, std::string(kBadRootText));
  const DuplicateScanAlgorithm descriptor = strategy.descriptor();
  const std::uint32_t t = clamp_similarity_threshold(threshold);
  DuplicateScanResult result;
  DuplicateScanStats& stats = result.stats;
  const auto hold_while_paused = [control] { return is_analysis_paused(control); };
  const std::vector<MediaCandidate> candidates =
      TX_TRY(collect_media_candidates(request, /*pictures_only=*/true, control, stats));
  stats.candidate_files = candidates.size();

  std::vector<Record> records;
  records.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) records.push_back(Record{i, {}, {}});

  // Cache stage: the workers take the snapshots (reading each file's samples),
  // the scan's thread asks the store.
  if (cache != nullptr) {
    // Lives in this block only, so it is gone before the fingerprint stage sets up its own work.
    core::OrderedWorkAhead<Result<FileSnapshot>> snapshots(
        workers.post, workers.count, workers.window(), candidates.size(),
        [&](std::size_t i) { return take_file_snapshot(candidates[i].path, control); }, hold_while_paused);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      TX_TRY(poll_analysis_control(control));
      report_duplicate_scan_progress(
          progress, DuplicateScanProgress{.current_file = candidates[i].path,
                                          .files_completed = i,
                                          .files_total = candidates.size(),
                                          .phase = DuplicateScanPhase::ValidatingFingerprintCache});
      auto snapshot = snapshots.take(i);
      if (!snapshot) {
        // Cancellation ends the scan; another snapshot error leaves the record without cached
        // data.
        if (is_analysis_cancelled(snapshot.error())) return fail(std::move(snapshot).error());
        continue;  // looked up no further; fingerprinted without a store
      }
      auto lookup = find_cached_fingerprint(*cache, std::move(*snapshot), descriptor, rebuild);
      if (!lookup) continue;
      if (auto* hit = std::get_if<CacheHit>(&*lookup)) {
        ++stats.cached_fingerprints;
        records[i].cached = hit->fingerprint;
      } else {
        // Kept so that the fingerprint can be checked against it and stored under it later.
        records[i].snapshot = std::move(std::get<CacheMiss>(*lookup).snapshot);
      }
    }
  }

  // Fingerprint stage: the workers decode, hash and check that the file did
  // not change meanwhile; the scan's thread counts and stores in order.
  std::vector<std::size_t> pending;
  for (std::size_t r = 0; r < records.size(); ++r) {
    if (!records[r].cached) pending.push_back(r);
  }
  // Job k belongs to the k-th uncached record. The jobs read `records` and `candidates` through
  // references, so neither may be changed or resized while they run.
  core::OrderedWorkAhead<Fingerprinted> fingerprinted(
      workers.post, workers.count, workers.window(), pending.size(), [&](std::size_t k) {
        const Record& record = records[pending[k]];
        const std::string& path = candidates[record.candidate].path;
        Fingerprinted out{strategy.fingerprint(gate, path, control), std::nullopt};
        // Checked after decoding: the snapshot was taken before it, so a match on both sides ties
        // the fingerprint to the snapshotted content.
        if (out.fingerprint && cache != nullptr && record.snapshot)
          out.unchanged = is_snapshot_current(path, *record.snapshot, control);
        return out;
      }, hold_while_paused);
  std::uint64_t done = 0;
  std::vector<Item> items;
  items.reserve(records.size());
  for (Record& record : records) {
    const MediaCandidate& candidate = candidates[record.candidate];
    TX_TRY(poll_analysis_control(control));
    if (record.cached) {
      ++stats.hashed_files;
      items.push_back(Item{record.candidate, *record.cached});
      continue;
    }
    report_duplicate_scan_progress(
        progress, DuplicateScanProgress{.current_file = candidate.path,
                                        .files_completed = done,
                                        .files_total = pending.size(),
                                        .phase = DuplicateScanPhase::FingerprintingCandidates});
    // `done` doubles as the job number and must advance once for each uncached record, failed or
    // not. If records 1 and 3 of four are uncached, jobs 0 and 1 answer for them; a skipped step
    // would pair later pictures with the wrong fingerprints.
    auto [fingerprint, unchanged] = fingerprinted.take(done);
    ++done;
    if (!fingerprint) {
      if (is_analysis_cancelled(fingerprint.error())) return fail(std::move(fingerprint).error());
      ++stats.errors;
      continue;
    }
    ++stats.calculated_fingerprints;
    // Four outcomes: cancellation ends the scan, a changed file is dropped, a current one is
    // stored, and when the check itself failed the fingerprint is used but not stored.
    if (unchanged) {
      if (!*unchanged && is_analysis_cancelled(unchanged->error())) return fail(std::move(*unchanged).error());
      if (*unchanged && !**unchanged) {
        ++stats.errors;  // changed while it was read: its fingerprint may be of neither state
        continue;
      }
      // A failed store is ignored, as this scan already has the fingerprint in hand.
      if (*unchanged) (void)store_fingerprint(*cache, *record.snapshot, descriptor, *fingerprint);
    }
    ++stats.hashed_files;
    items.push_back(Item{record.candidate, *fingerprint});
  }
  if (cache != nullptr) (void)prune_fingerprint_cache(*cache);

  // Same positions as `items`, so a cluster's member number works for both lists.
  std::vector<ImageFingerprint> fingerprints;
  fingerprints.reserve(items.size());
  for (const Item& item : items) fingerprints.push_back(item.fingerprint);
  const std::uint64_t total = items.size();
  const auto clusters = TX_TRY(cluster_fingerprints(
      fingerprints, t, strategy.distance, [&](std::uint32_t j) -> Result<void> {
        TX_TRY(poll_analysis_control(control));
        report_duplicate_scan_progress(
            progress, DuplicateScanProgress{.current_file = candidates[items[j].candidate].path,
                                            .files_completed = j,
                                            .files_total = total,
                                            .phase = DuplicateScanPhase::ComparingSimilarImages});
        return {};
      },
      workers, hold_while_paused));

  for (const auto& members : clusters) {
    // A cluster of one is a picture without a lookalike and makes no group.
    if (members.size() < 2) continue;
    auto d = [&](std::uint32_t a, std::uint32_t b) { return strategy.distance(fingerprints[a], fingerprints[b]); };
    // The leader is the member with the smallest sum of distances to the others; a tie keeps the
    // earlier path. With A-B 2, A-C 6 and B-C 3, and 0 from each to itself, the sums are 8, 5 and
    // 9, so B leads.
    std::uint32_t leader = members.front();
    std::uint64_t best_sum = std::numeric_limits<std::uint64_t>::max();
    for (const std::uint32_t m : members) {
      std::uint64_t sum = 0;
      for (const std::uint32_t other : members) sum += d(m, other);
      if (sum < best_sum) {
        best_sum = sum;
        leader = m;
      }
    }
    std::vector<std::uint32_t> sorted = members;
    std::ranges::stable_sort(sorted, [&](std::uint32_t a, std::uint32_t b) {
      return compare_similar_members(d(leader, a), candidates[items[a].candidate].path, d(leader, b),
                                     candidates[items[b].candidate].path);
    });
    DuplicateGroup group;
    // The group carries its worst pair, not the worst distance to the leader: in that example A-C
    // at 6 gives about 0.905, while the files show their similarity to B.
    float lowest = 1.0f;
    for (std::size_t x = 0; x < sorted.size(); ++x) {
      for (std::size_t y = x + 1; y < sorted.size(); ++y)
        lowest = std::min(lowest, similarity_of_distance(d(sorted[x], sorted[y])));
    }
    group.similarity = lowest;
    std::string id_input;
    for (const std::uint32_t m : sorted) {
      const MediaCandidate& candidate = candidates[items[m].candidate];
      id_input += candidate.path;
      // Paths hold no NUL, so the separator keeps lists such as "a", "bc" and "ab", "c" from
      // giving the same text. The id changes with the files and with their order.
      id_input.push_back('\0');
      group.files.push_back(DuplicateFile{.path = candidate.path,
                                          .name = std::string(path_file_name(candidate.path)),
                                          .size = candidate.size,
                                          .modified = candidate.modified,
                                          .media_kind = MediaKind::Picture,
                                          .similarity = similarity_of_distance(d(leader, m))});
    }
    group.id = descriptor.id + ":" + sha256_hex_of(id_input);
    // Sizes may differ within a group; the leader's stands for it.
    group.file_size = candidates[items[leader].candidate].size;
    group.reclaimable_bytes = 0;
    result.groups.push_back(std::move(group));
  }

  report_scan_finished(progress);
  // Larger groups first, then the more similar, then by id, which gives a fixed order. Similarity
  // was set for each group above, so it can be read without a check.
  std::ranges::stable_sort(result.groups, [](const DuplicateGroup& a, const DuplicateGroup& b) {
    if (a.files.size() != b.files.size()) return a.files.size() > b.files.size();
    const auto order = std::strong_order(*a.similarity, *b.similarity);
    if (order != 0) return order > 0;
    return a.id < b.id;
  });
  result.algorithm = descriptor;
  return result;
}

}  // namespace tx::duplicates
