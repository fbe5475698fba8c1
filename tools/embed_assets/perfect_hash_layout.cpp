/*
 * Searches for a seed and per-bucket displacements that send n keys to n slots without a
 * collision. Each seed attempt hashes the keys into buckets and places the buckets one by one; if
 * one cannot be placed, the next seed starts over. The hash functions are those of the run-time
 * lookup, and a finished layout is checked against them before it is returned.
 */
#include "perfect_hash_layout.h"

#include <algorithm>
#include <stdexcept>

#include "appcontext/perfect_hash_map.h"

namespace tx::embed {
namespace {

namespace ph = tx::appcontext::perfect_hash;

constexpr std::size_t kKeysPerBucket = 4;
constexpr int kSeedAttempts = 64;
constexpr std::uint32_t kDisplacementAttempts = 1u << 22;

bool try_seed(const std::vector<std::string>& keys, std::uint64_t seed, PerfectHashLayout& layout) {
  const std::size_t slots = keys.size();
  // Rounds up, so 9 keys make 3 buckets.
  const std::size_t bucket_count = (slots + kKeysPerBucket - 1) / kKeysPerBucket;
  std::vector<std::uint64_t> hashes(slots);
  std::vector<std::vector<std::size_t>> buckets(bucket_count);
  for (std::size_t k = 0; k < slots; ++k) {
    hashes[k] = ph::hash_key(keys[k], seed);
    buckets[ph::bucket_of(hashes[k], bucket_count)].push_back(k);
  }
  std::vector<std::size_t> order(bucket_count);
  for (std::size_t b = 0; b < bucket_count; ++b) order[b] = b;
  // Large buckets need several free slots at once, so they go first while the table is still
  // mostly empty.
  std::ranges::stable_sort(order, std::greater{}, [&](std::size_t b) { return buckets[b].size(); });

  constexpr std::size_t kFree = static_cast<std::size_t>(-1);
  layout.seed = seed;
  layout.displacements.assign(bucket_count, 0);
  layout.key_of_slot.assign(slots, kFree);
  std::vector<std::size_t> chosen;
  for (std::size_t b : order) {
    const auto& members = buckets[b];
    // Sizes descend, so all remaining buckets are empty too and keep displacement 0.
    if (members.empty()) break;
    bool placed = false;
    for (std::uint32_t d = 0; d < kDisplacementAttempts && !placed; ++d) {
      chosen.clear();
      placed = true;
      for (std::size_t k : members) {
        const std::size_t slot = ph::slot_of(hashes[k], d, slots);
        // A slot may be taken by an earlier bucket or by another key of this one; `chosen` catches
        // the second case, as nothing is written to the layout until the whole bucket fits.
        if (layout.key_of_slot[slot] != kFree || std::ranges::find(chosen, slot) != chosen.end()) {
          placed = false;
          break;
        }
        chosen.push_back(slot);
      }
      if (placed) {
        layout.displacements[b] = d;
        for (std::size_t i = 0; i < members.size(); ++i) layout.key_of_slot[chosen[i]] = members[i];
      }
    }
    // Leaves the layout half filled; the next attempt resets every field of it.
    if (!placed) return false;
  }
  return true;
}

// The run-time lookup must find every key where the layout put it.
void verify(const std::vector<std::string>& keys, const PerfectHashLayout& layout) {
  for (std::size_t slot = 0; slot < layout.key_of_slot.size(); ++slot) {
    const std::uint64_t hash = ph::hash_key(keys[layout.key_of_slot[slot]], layout.seed);
    const std::uint32_t displacement =
        layout.displacements[ph::bucket_of(hash, layout.displacements.size())];
    if (ph::slot_of(hash, displacement, keys.size()) != slot) {
      throw std::logic_error("perfect hash layout does not match its lookup");
    }
  }
}

}  // namespace

PerfectHashLayout lay_out_perfect_hash(const std::vector<std::string>& keys) {
  PerfectHashLayout layout;
  // Without keys there are no buckets or slots to hash into, so the layout stays empty with seed
  // 0.
  if (keys.empty()) return layout;
  for (int attempt = 0; attempt < kSeedAttempts; ++attempt) {
    if (try_seed(keys, ph::mix(0x7461727665780000ULL + attempt), layout)) {
      verify(keys, layout);
      return layout;
    }
  }
  // Duplicate keys end here after every seed: equal hashes share a slot under any displacement.
  throw std::runtime_error("no perfect hash layout found");
}

}  // namespace tx::embed
