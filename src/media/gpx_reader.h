// GPX files into the map's geographic document: waypoints become points,
// each route a line of kind "route", each track segment a line of kind
// "track". GPX comes from anywhere on disk, so the size, encoding, DTDs,
// node count, nesting and point count are all refused before anything is
// built; elements the reader does not know are skipped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "media/geographic_records.h"

namespace tx::media {

inline constexpr std::size_t kGpxByteLimit = 8'388'608;
inline constexpr std::size_t kGpxNodeLimit = 600'000;
inline constexpr std::size_t kGpxDepthLimit = 63;
inline constexpr std::size_t kGpxPointLimit = 100'000;
inline constexpr std::size_t kGpxTextLimit = 1'024;

// Pure: no file access, no shared state.
Result<GeographicDocument> parse_gpx_document(std::string_view bytes);

// A GPX number: optional sign, digits with an optional fraction (digits on
// at least one side of the point), an optional exponent, or the words inf,
// infinity and nan in any case; nothing else around it. Overflow is infinite.
std::optional<double> parse_gpx_number(std::string_view text);

// Both finite, latitude within 90 and longitude within 180 degrees.
Result<GeographicPoint> new_geographic_point(double latitude, double longitude);

}  // namespace tx::media
