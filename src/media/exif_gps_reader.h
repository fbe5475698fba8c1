// The position where a photo was taken, from the GPS directory of its EXIF
// block. Unlike the lenient field reader, every step is checked and a
// refusal explained: the answer is drawn on a map.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "media/exif_fields.h"
#include "media/geographic_records.h"

namespace tx::media {

inline constexpr std::uint32_t kExifIfd0EntryLimit = 4'096;
inline constexpr std::uint32_t kExifGpsEntryLimit = 64;

// The block starts at its byte-order mark. No position (an empty optional)
// when IFD0 has no GPS directory.
Result<std::optional<GeographicPoint>> read_exif_gps_position(ExifBlock block);

// The position of the directory's first entry with the tag; none when the
// declared entries end without it.
Result<std::optional<std::uint64_t>> find_exif_directory_entry(ExifBlock block, std::uint64_t offset,
                                                               ExifByteOrder order, std::uint16_t tag,
                                                               std::uint32_t entry_limit);

// Degrees, minutes and seconds with their hemisphere letter as signed
// decimal degrees.
Result<double> exif_gps_coordinate(const std::optional<ExifValue>& coordinate,
                                   const std::optional<ExifValue>& reference, char positive, char negative);

}  // namespace tx::media
