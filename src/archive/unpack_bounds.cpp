#include "archive/unpack_bounds.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

#include <fmt/format.h>

namespace tx::archive {

Result<void> check_unpack_size(std::string_view entry, std::uint64_t declared, std::uint64_t packed,
                               std::optional<std::uint64_t> free_bytes) {
  // The ratio is compared as declared > packed * ratio without overflow.
  const bool out_of_proportion =
      declared > kBombSizeFloor && (packed == 0 || declared / kBombRatio > packed ||
                                    (declared / kBombRatio == packed && declared % kBombRatio != 0));
  if (out_of_proportion || (free_bytes && declared > *free_bytes))
    return fail_text(ErrorKind::TooLarge, fmt::format("Archive entry is too large to unpack safely: {}", entry));
  return {};
}

std::optional<std::uint64_t> free_space_at(const char* folder) {
  struct statvfs info {};
  if (::statvfs(folder, &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

Result<std::uint64_t> drain_member(MemberSource& source, std::uint64_t declared, std::string_view entry,
                                   const MemberSink& sink, std::size_t piece_size) {
  return drain_member_front(source, declared, entry, sink, std::numeric_limits<std::uint64_t>::max(), piece_size);
}

Result<std::uint64_t> drain_member_front(MemberSource& source, std::uint64_t declared, std::string_view entry,
                                         const MemberSink& sink, std::uint64_t end, std::size_t piece_size) {
  // The default is large enough that a read is one pass through the
  // decoder's own buffers.
  // Never more than the member can fill (a byte past its end included), and
  // left unfilled: most members are small, and clearing a 1 MiB buffer for
  // each would cost more than reading them.
  const std::size_t largest = std::max<std::size_t>(piece_size, 1);
  const std::size_t kPiece = declared < largest ? static_cast<std::size_t>(declared) + 1 : largest;
  const auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(kPiece);
  const std::span<std::uint8_t> buffer(storage.get(), kPiece);
  std::uint64_t total = 0;
  for (;;) {
    if (total >= end) return total;
    // One byte past the declared end is asked for, to see whether more comes.
    const std::uint64_t room = std::min(declared - total + 1, end - total);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, room));
    const std::size_t got = TX_TRY(source.read(std::span(buffer.data(), want)));
    if (got == 0) break;
    if (got > declared - total)
      return fail_text(ErrorKind::TooLarge, fmt::format("Archive entry exceeds its declared size: {}", entry));
    TX_TRY(sink(std::span<const std::uint8_t>(buffer.data(), got)));
    total += got;
  }
  if (total != declared) return fail_text(ErrorKind::Corrupt, "unexpected end of entry data");
  return total;
}

}  // namespace tx::archive
