// Decoders for the ZIP methods libzip does not decompress here: LZMA (14),
// Zstandard (93), XZ (95) and Deflate64 (9). libzip still finds, decrypts and
// hands out the raw data; these decode it, and a CRC check closes the
// stream because libzip checks nothing on data it did not decompress.
#pragma once

#include <cstdint>
#include <memory>

#include "archive/member_source.h"

namespace tx::archive {

inline constexpr std::uint16_t kMethodStore = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;
inline constexpr std::uint16_t kMethodDeflate64 = 9;
inline constexpr std::uint16_t kMethodLzma = 14;
inline constexpr std::uint16_t kMethodZstd = 93;
inline constexpr std::uint16_t kMethodXz = 95;

bool is_raw_decoded_method(std::uint16_t method);

// A decoder over `raw` (which it owns) for the method (also Store and
// Deflate, for data libzip hands out raw); `declared` is the member's
// uncompressed size (LZMA streams may end without a marker). Null for a
// method it does not know.
std::unique_ptr<MemberSource> make_raw_decoder(std::uint16_t method, std::unique_ptr<MemberSource> raw,
                                               std::uint64_t declared);

// Passes `inner` through and fails with "CRC error" at its end unless the
// content's CRC-32 is `expected`.
std::unique_ptr<MemberSource> with_crc_check(std::unique_ptr<MemberSource> inner, std::uint32_t expected);

}  // namespace tx::archive
