// The bounds every decompression of an archive member keeps: an entry whose
// declared size is out of proportion, or larger than the room where it goes,
// is refused before any byte is decoded; and decoding stops at the declared
// size, so a lying header cannot make a small archive fill memory or a disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "archive/member_source.h"

namespace tx::archive {

inline constexpr std::uint64_t kBombSizeFloor = std::uint64_t{1} << 30;  // 1 GiB
inline constexpr std::uint64_t kBombRatio = 10'000;

// "Archive entry is too large to unpack safely: {entry}" when the entry is
// over 1 GiB and declares more than 10,000 times its packed size, or when it
// declares more than `free_bytes` (the free space where it goes, when known).
Result<void> check_unpack_size(std::string_view entry, std::uint64_t declared, std::uint64_t packed,
                               std::optional<std::uint64_t> free_bytes);

// Free bytes for an unprivileged writer on the file system of `folder`.
std::optional<std::uint64_t> free_space_at(const char* folder);

// Reads the whole member into `sink`. More bytes than declared fail with
// "Archive entry exceeds its declared size: {entry}" (nothing past the size
// reaches the sink); fewer fail as truncated data. Answers the bytes passed.
// The sink gets at most `piece_size` bytes at a time.
inline constexpr std::size_t kDrainPiece = 256 * 1024;
Result<std::uint64_t> drain_member(MemberSource& source, std::uint64_t declared, std::string_view entry,
                                   const MemberSink& sink, std::size_t piece_size = kDrainPiece);

// As `drain_member`, but stops once `end` bytes have passed when that is
// before the declared size: the rest is neither decoded nor checked.
Result<std::uint64_t> drain_member_front(MemberSource& source, std::uint64_t declared, std::string_view entry,
                                         const MemberSink& sink, std::uint64_t end,
                                         std::size_t piece_size = kDrainPiece);

}  // namespace tx::archive
