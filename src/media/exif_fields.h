// The EXIF block of a photo as named text fields for the panels: camera,
// lens, dates, exposure, orientation, colour space and GPS position. A small
// TIFF directory parser of our own; damaged or unusual data only means
// fewer fields.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "media/metadata_provider.h"

namespace tx::media {

enum class ExifByteOrder : std::uint8_t { Little, Big };

struct ExifText {
  std::string text;
};
struct ExifBytes {
  std::vector<std::uint8_t> values;
};
struct ExifShorts {
  std::vector<std::uint16_t> values;
};
struct ExifLongs {
  std::vector<std::uint32_t> values;
};
struct ExifRationals {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> values;
};
struct ExifSignedLongs {
  std::vector<std::int32_t> values;
};
struct ExifSignedRationals {
  std::vector<std::pair<std::int32_t, std::int32_t>> values;
};
// UNDEFINED: the entry exists, its bytes are not kept.
struct ExifOther {};

using ExifValue = std::variant<ExifText, ExifBytes, ExifShorts, ExifLongs, ExifRationals,
                               ExifSignedLongs, ExifSignedRationals, ExifOther>;
using ExifDirectory = std::unordered_map<std::uint16_t, ExifValue>;

struct ExifEntry {
  std::uint16_t tag = 0;
  ExifValue value;
};

using ExifBlock = std::span<const std::uint8_t>;

// Offsets count from the block's first byte, the byte-order mark.
MetadataFieldMap read_exif_fields(ExifBlock block);
inline MetadataFieldMap read_exif_fields(std::string_view block) {
  return read_exif_fields(ExifBlock(reinterpret_cast<const std::uint8_t*>(block.data()), block.size()));
}

// An unreadable directory is empty; the entries that fit are read.
ExifDirectory read_exif_directory(ExifBlock block, std::uint64_t offset, ExifByteOrder order);

// None when the 12-byte entry at `position` cannot be decoded.
std::optional<ExifEntry> read_exif_entry(ExifBlock block, std::uint64_t position, ExifByteOrder order);

// Fixed-point with `decimals` digits (nearest, ties to even), then trailing
// zeros and a trailing point removed: 2.80 -> 2.8, 0.00 -> 0.
std::string format_trimmed_decimal(double value, int decimals);

// "png_" and the keyword trimmed, lower-cased, with every character but an
// ASCII letter or digit made "_" and "_" trimmed off; "png_text" when empty.
std::string png_text_field_key(std::string_view keyword);

}  // namespace tx::media
