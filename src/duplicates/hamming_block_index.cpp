#include "duplicates/hamming_block_index.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace tx::duplicates {
namespace {

// Blocks of 4 to 16 bits: a block's bucket table (2^width bounds) stays
// within the processor's second-level cache.
constexpr std::uint32_t kFewestBlocks = 4;
constexpr std::uint32_t kMostBlocks = 16;
constexpr double kBucketCost = 40;

double keys_within(std::uint32_t width, std::uint32_t radius) {
  double total = 0;
  double choose = 1;  // width choose k
  for (std::uint32_t k = 0; k <= std::min(radius, width); ++k) {
    total += choose;
    choose = choose * (width - k) / (k + 1);
  }
  return total;
}

// How m blocks cut the 64 bits and how far each is searched. Two hashes at
// most t apart differ in block i by d_i bits, the d_i adding up to at most
// t; so if every block i is searched to a radius r_i with the (r_i + 1)
// adding up to t + 1 or more, some block has d_i <= r_i and the pair is
// found. The t + 1 units go round the blocks, the wider (sparser) first; a
// block that gets none is not searched at all.
struct BlockPlan {
  std::uint32_t width;
  std::int32_t radius;  // -1: not searched
};

std::vector<BlockPlan> plan_blocks(std::uint32_t blocks, std::uint32_t threshold) {
  std::vector<BlockPlan> plan(blocks);
  for (std::uint32_t b = 0; b < blocks; ++b) {
    const std::uint32_t units = (threshold + 1) / blocks + (b < (threshold + 1) % blocks ? 1 : 0);
    plan[b] = {64 / blocks + (b < 64 % blocks ? 1 : 0), static_cast<std::int32_t>(units) - 1};
  }
  return plan;
}

// The block count that reads the least per query: every key visited costs a
// bucket read from a far place in memory, worth dozens of the distance
// checks of the entries read in a row within it (half of which on average
// lie beyond `before`).
std::uint32_t cheapest_block_count(std::size_t entries, std::uint32_t threshold) {
  std::uint32_t best = kFewestBlocks;
  double best_cost = std::numeric_limits<double>::infinity();
  for (std::uint32_t blocks = kFewestBlocks; blocks <= kMostBlocks; ++blocks) {
    double cost = 0;
    for (const BlockPlan& block : plan_blocks(blocks, threshold)) {
      if (block.radius < 0) continue;
      const double per_bucket =
          static_cast<double>(entries) / static_cast<double>(std::uint64_t{1} << block.width);
      cost += keys_within(block.width, static_cast<std::uint32_t>(block.radius)) * (kBucketCost + per_bucket / 2);
    }
    if (cost < best_cost) {
      best_cost = cost;
      best = blocks;
    }
  }
  return best;
}

std::uint32_t key_of(std::uint64_t hash, std::uint32_t shift, std::uint32_t width) {
  return static_cast<std::uint32_t>((hash >> shift) & ((std::uint64_t{1} << width) - 1));
}

// Calls `visit` with `key` and every key that differs from it in at most
// `radius` of its low `width` bits, each once.
template <class Visit>
void for_keys_within(std::uint32_t key, std::uint32_t width, std::uint32_t radius, std::uint32_t from,
                     Visit& visit) {
  if (from == 0) visit(key);
  if (radius == 0) return;
  for (std::uint32_t bit = from; bit < width; ++bit) {
    const std::uint32_t flipped = key ^ (std::uint32_t{1} << bit);
    visit(flipped);
    for_keys_within(flipped, width, radius - 1, bit + 1, visit);
  }
}

}  // namespace

HammingBlockIndex::HammingBlockIndex(std::span<const Entry> entries, std::uint32_t threshold)
    : threshold_(std::min<std::uint32_t>(threshold, 64)) {
  std::uint32_t shift = 0;
  for (const BlockPlan& plan : plan_blocks(cheapest_block_count(entries.size(), threshold_), threshold_)) {
    shift += plan.width;
    if (plan.radius < 0) continue;
    Block& block = blocks_.emplace_back();
    block.shift = shift - plan.width;
    block.width = plan.width;
    block.radius = static_cast<std::uint32_t>(plan.radius);
    // Bucketed by counting: entries keep their ascending items in a bucket.
    block.starts.assign((std::size_t{1} << block.width) + 1, 0);
    for (const Entry& entry : entries) ++block.starts[key_of(entry.hash, block.shift, block.width) + 1];
    for (std::size_t k = 1; k < block.starts.size(); ++k) block.starts[k] += block.starts[k - 1];
    std::vector<std::uint32_t> next(block.starts.begin(), block.starts.end() - 1);
    block.hashes.resize(entries.size());
    block.items.resize(entries.size());
    for (const Entry& entry : entries) {
      const std::uint32_t at = next[key_of(entry.hash, block.shift, block.width)]++;
      block.hashes[at] = entry.hash;
      block.items[at] = entry.item;
    }
  }
}

// Built twice, and the processor picks at load time: without its population
// count instruction a 64-bit count is a call into the compiler's library.
// The buckets' keys are gathered first so that the checking loop sits here,
// where the instruction is allowed.
[[gnu::target_clones("popcnt", "default")]] void HammingBlockIndex::query_any(
    std::span<const std::uint64_t> hashes, const std::function<void(std::uint32_t item)>& found,
    std::uint32_t before) const {
  std::vector<std::uint32_t> keys;
  for (const std::uint64_t hash : hashes) {
    for (const Block& block : blocks_) {
      keys.clear();
      auto gather = [&keys](std::uint32_t key) { keys.push_back(key); };
      for_keys_within(key_of(hash, block.shift, block.width), block.width, block.radius, 0, gather);
      for (const std::uint32_t key : keys) {
        for (std::uint32_t at = block.starts[key], end = block.starts[key + 1]; at < end; ++at) {
          if (block.items[at] >= before) break;  // ascending
          if (static_cast<std::uint32_t>(std::popcount(block.hashes[at] ^ hash)) <= threshold_) found(block.items[at]);
        }
      }
    }
  }
}

}  // namespace tx::duplicates
