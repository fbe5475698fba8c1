// Every earlier item with a 64-bit hash within a Hamming distance of a
// query, found in about linear time over a whole scan.
//
// The 64 bits are cut into m blocks. Two hashes at most t apart differ in
// all blocks together by at most t bits, so in at least one block by no
// more than about t / m bits (the pigeonhole). Each block keeps the entries
// bucketed by that block's bits; a query visits, in every block, the
// buckets of the keys within that block's radius of its own, and checks the
// full distance of what it finds there. Nothing within t is missed, and nothing farther is answered.
// The number of blocks is chosen from the threshold and the number of
// entries, so that the buckets visited stay few and small: a spread set
// does not make every query read nearly every entry, as a distance tree's
// window around distances near 32 does.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace tx::duplicates {

class HammingBlockIndex {
 public:
  struct Entry {
    std::uint64_t hash;
    std::uint32_t item;
  };

  // `entries` in ascending order of item; `threshold` at most 64.
  HammingBlockIndex(std::span<const Entry> entries, std::uint32_t threshold);

  // Calls `found` with every item below `before` that has a hash within the
  // threshold of any of `hashes`; an item may come more than once.
  void query_any(std::span<const std::uint64_t> hashes, const std::function<void(std::uint32_t item)>& found,
                 std::uint32_t before = 0xFFFF'FFFF) const;

  // The blocks searched.
  std::uint32_t block_count() const { return static_cast<std::uint32_t>(blocks_.size()); }

 private:
  struct Block {
    std::uint32_t shift = 0;
    std::uint32_t width = 0;
    std::uint32_t radius = 0;           // bits a key may differ by
    std::vector<std::uint32_t> starts;  // 2^width + 1 bucket bounds
    std::vector<std::uint64_t> hashes;  // bucket by bucket, items ascending
    std::vector<std::uint32_t> items;
  };

  std::uint32_t threshold_;
  std::vector<Block> blocks_;
};

}  // namespace tx::duplicates
