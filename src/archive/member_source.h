// The decoded content of one archive member, read front to back. Every
// reader (libzip, our own decoders over raw ZIP data, libarchive for 7z and
// RAR) hands its member out through this one seam, so the bounds, the cache
// and the sinks are written once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "base/error.h"

namespace tx::archive {

class MemberSource {
 public:
  virtual ~MemberSource() = default;
  // Fills up to `into.size()` bytes; 0 only at the member's end. A failed
  // integrity check (CRC, authentication) is an error at the end.
  virtual Result<std::size_t> read(std::span<std::uint8_t> into) = 0;
};

// Where drained content goes, one piece at a time.
using MemberSink = std::function<Result<void>(std::span<const std::uint8_t>)>;

}  // namespace tx::archive
