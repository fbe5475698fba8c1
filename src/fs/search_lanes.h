// Sixteen bytes at a time, for the content search's scans: every byte of
// every file searched passes through these, and GCC's -O2 leaves byte loops
// scalar.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tx::fs::lanes {

using Lanes = unsigned char __attribute__((vector_size(16)));

inline Lanes load(const char* at) {
  Lanes lanes;
  std::memcpy(&lanes, at, sizeof lanes);
  return lanes;
}

inline Lanes splat(unsigned char byte) { return Lanes{} + byte; }

// A bit per lane that is true (all ones).
inline unsigned mask_of(Lanes truth) {
#if defined(__SSE2__)
  return static_cast<unsigned>(_mm_movemask_epi8(reinterpret_cast<__m128i>(truth)));
#else
  unsigned mask = 0;
  for (int i = 0; i < 16; ++i) mask |= (truth[i] != 0 ? 1u : 0u) << i;
  return mask;
#endif
}

inline bool any_above_ascii(Lanes lanes) { return mask_of(reinterpret_cast<Lanes>(lanes >= 0x80)) != 0; }

// ASCII letters in lower case, every other byte kept.
inline Lanes fold(Lanes bytes) { return bytes + (reinterpret_cast<Lanes>((bytes - 'A') < 26) & 32); }

inline char fold_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return static_cast<char>(byte + (static_cast<unsigned char>(byte - 'A') < 26 ? 32 : 0));
}

// Whether `text` (at least as long as `lowered`) reads as `lowered` with its
// ASCII letters in lower case.
inline bool equal_folded(const char* text, std::string_view lowered) {
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    if (fold_byte(text[i]) != lowered[i]) return false;
  }
  return true;
}

inline bool all_ascii(std::string_view bytes) {
  Lanes seen{};
  const std::size_t whole = bytes.size() - bytes.size() % sizeof(Lanes);
  for (std::size_t i = 0; i < whole; i += sizeof(Lanes)) seen |= load(bytes.data() + i);
  unsigned char rest = 0;
  for (std::size_t i = whole; i < bytes.size(); ++i) rest |= static_cast<unsigned char>(bytes[i]);
  return !any_above_ascii(seen) && rest < 0x80;
}

}  // namespace tx::fs::lanes
