/*
 * Mixes input eight bytes at a time into four 64-bit state words seeded from the two keys. Input
 * may come in pieces of any length, as leftover bytes wait in tail_ until the word is full or
 * finish() folds them in with the length.
 */
#include "archive/siphash.h"

#include <bit>

namespace tx::archive {

namespace {
void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}
}  // namespace

SipHasher::SipHasher(std::uint64_t key0, std::uint64_t key1, int compression_rounds, int final_rounds)
    : v0_(key0 ^ 0x736f6d6570736575ULL),
      v1_(key1 ^ 0x646f72616e646f6dULL),
      v2_(key0 ^ 0x6c7967656e657261ULL),
      v3_(key1 ^ 0x7465646279746573ULL),
      compression_rounds_(compression_rounds),
      final_rounds_(final_rounds) {}

void SipHasher::compress(std::uint64_t word) {
  v3_ ^= word;
  for (int i = 0; i < compression_rounds_; ++i) sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= word;
}

void SipHasher::update(std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t byte : bytes) {
    // Bytes fill the word from its low end: 01 then 02 gives 0x0201.
    tail_ |= static_cast<std::uint64_t>(byte) << (8 * (length_ % 8));
    ++length_;
    if (length_ % 8 == 0) {
      compress(tail_);
      tail_ = 0;
    }
  }
}

std::uint64_t SipHasher::finish() const {
  // The closing rounds run on a copy, so update() can go on afterwards.
  SipHasher state = *this;
  // The tail takes at most bits 0 to 55, leaving the top byte for the length modulo 256: 0x0a
  // after 10 bytes.
  state.compress(state.tail_ | (state.length_ << 56));
  state.v2_ ^= 0xff;
  for (int i = 0; i < state.final_rounds_; ++i) sip_round(state.v0_, state.v1_, state.v2_, state.v3_);
  return state.v0_ ^ state.v1_ ^ state.v2_ ^ state.v3_;
}

std::uint64_t siphash13(std::span<const std::uint8_t> bytes, std::uint64_t key0, std::uint64_t key1) {
  SipHasher hasher(key0, key1, 1, 3);
  hasher.update(bytes);
  return hasher.finish();
}

}  // namespace tx::archive
