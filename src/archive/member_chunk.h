// A byte range of an archive member as text, for viewers that page through
// it. The member is unpacked once into the preview cache and every later
// page is read from there, as long as the archive is unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace tx::archive {

// A page never holds more than this, whatever length is asked for.
inline constexpr std::uint64_t kChunkReplyLimit = 52'428'800;

// Blocking. Bytes [offset, offset + length) cut at the member's end (and at
// the reply limit), decoded as UTF-8 with U+FFFD for every ill-formed or cut
// sequence; empty at or past the end.
Result<std::string> read_archive_chunk(const std::string& archive_path, const std::string& member,
                                       std::uint64_t offset, std::uint64_t length,
                                       const std::optional<std::string>& password);

}  // namespace tx::archive
