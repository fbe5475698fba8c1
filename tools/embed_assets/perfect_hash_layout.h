// Lays out a minimal perfect hash over a fixed set of keys, for the
// run-time lookup in src/appcontext/perfect_hash_map.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tx::embed {

struct PerfectHashLayout {
  std::uint64_t seed = 0;
  std::vector<std::uint32_t> displacements;  // one per bucket
  std::vector<std::size_t> key_of_slot;      // index into the keys, per slot
};

// Hash and displace: buckets of about four keys, largest first, each given
// the first displacement that puts all its keys into free slots. Keys must
// be distinct. Throws std::runtime_error if no seed works (never seen).
PerfectHashLayout lay_out_perfect_hash(const std::vector<std::string>& keys);

}  // namespace tx::embed
