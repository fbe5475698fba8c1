// A read-only map from text to value whose whole layout is computed when the
// program is built (tools/embed_assets). A lookup hashes the key once, reads
// the displacement of the key's bucket, and compares the one entry in the
// resulting slot; nothing is built at run time.
//
// The hash and slot functions below are shared with the generator, which
// includes this header, so both sides always agree on the layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tx::appcontext {

namespace perfect_hash {

constexpr std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// Eight bytes at a time, assembled little-endian whatever the host, so a
// table laid out on one machine reads the same on another.
constexpr std::uint64_t hash_key(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = seed ^ (key.size() * 0x9e3779b97f4a7c15ULL);
  std::size_t i = 0;
  for (; i + 8 <= key.size(); i += 8) {
    std::uint64_t word = 0;
    for (std::size_t b = 0; b < 8; ++b) {
      word |= std::uint64_t{static_cast<unsigned char>(key[i + b])} << (8 * b);
    }
    h = mix(h ^ word);
  }
  std::uint64_t tail = 0;
  for (std::size_t b = 0; i + b < key.size(); ++b) {
    tail |= std::uint64_t{static_cast<unsigned char>(key[i + b])} << (8 * b);
  }
  return mix(h ^ tail ^ 0xff51afd7ed558ccdULL);
}

constexpr std::size_t bucket_of(std::uint64_t hash, std::size_t buckets) {
  return static_cast<std::size_t>((hash >> 32) % buckets);
}

constexpr std::size_t slot_of(std::uint64_t hash, std::uint32_t displacement, std::size_t slots) {
  return static_cast<std::size_t>(mix(hash + displacement * 0x9e3779b97f4a7c15ULL) % slots);
}

}  // namespace perfect_hash

template <class Value>
struct PerfectHashEntry {
  std::string_view key;
  Value value;
};

template <class Value>
class PerfectHashMap {
 public:
  using Entry = PerfectHashEntry<Value>;

  constexpr PerfectHashMap() = default;
  // One displacement per bucket; one entry per slot (the map is minimal).
  constexpr PerfectHashMap(std::uint64_t seed, std::span<const std::uint32_t> displacements,
                           std::span<const Entry> entries)
      : seed_(seed), displacements_(displacements), entries_(entries) {}

  const Value* find(std::string_view key) const noexcept {
    if (entries_.empty() || displacements_.empty()) return nullptr;
    const std::uint64_t hash = perfect_hash::hash_key(key, seed_);
    const std::uint32_t displacement =
        displacements_[perfect_hash::bucket_of(hash, displacements_.size())];
    const Entry& entry = entries_[perfect_hash::slot_of(hash, displacement, entries_.size())];
    return entry.key == key ? &entry.value : nullptr;
  }

  // Every entry, in slot order.
  constexpr std::span<const Entry> entries() const { return entries_; }
  constexpr std::size_t size() const { return entries_.size(); }

 private:
  std::uint64_t seed_ = 0;
  std::span<const std::uint32_t> displacements_;
  std::span<const Entry> entries_;
};

}  // namespace tx::appcontext
