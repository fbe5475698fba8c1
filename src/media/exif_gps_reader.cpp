/*
 * Reads one checked position from an EXIF block, in a fixed chain: header, IFD0, the GPS pointer
 * entry, the GPS directory, then the values. find_exif_directory_entry supplies positions in the
 * block, and the type and count found there must match a table before read_exif_entry decodes the
 * value. A block without a GPS pointer is a success with no position, while broken structure or a
 * missing latitude or longitude is an error. The altitude may be absent.
 */
#include "media/exif_gps_reader.h"

#include <array>
#include <cmath>

#include "media/gpx_reader.h"

namespace tx::media {
namespace {

std::unexpected<Error> gps_failure(std::string_view text) { return fail_text(ErrorKind::Invalid, std::string(text)); }

// Needs at + 2 to lie within the block, which the callers check first.
std::uint16_t gps_u16(ExifBlock block, std::uint64_t at, ExifByteOrder order) {
  return order == ExifByteOrder::Little ? static_cast<std::uint16_t>(block[at] | block[at + 1] << 8)
                                        : static_cast<std::uint16_t>(block[at] << 8 | block[at + 1]);
}

std::uint32_t gps_u32(ExifBlock block, std::uint64_t at, ExifByteOrder order) {
  // Widened to unsigned before shifting: a plain byte would be promoted to int, and shifting 0x80
  // or more by 24 would run into the sign bit.
  const std::uint32_t b0 = block[at], b1 = block[at + 1], b2 = block[at + 2], b3 = block[at + 3];
  return order == ExifByteOrder::Little ? (b0 | b1 << 8 | b2 << 16 | b3 << 24) : (b0 << 24 | b1 << 16 | b2 << 8 | b3);
}

constexpr std::uint16_t kGpsPointerTag = 34853;
constexpr std::uint16_t kTypeByte = 1, kTypeAscii = 2, kTypeLong = 4, kTypeRational = 5;

// The type a GPS tag must have and the inclusive range allowed for its count.
struct GpsTagRule {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t least_count;
  std::uint32_t most_count;
};
// An ASCII count includes the closing NUL, so "N" is normally stored with a count of 2. The tags
// index the `values` array in read_exif_gps_position, so a tag above 6 needs a larger array there.
constexpr std::array<GpsTagRule, 6> kGpsTags{{
    {1, kTypeAscii, 1, 4},
    {2, kTypeRational, 3, 3},
    {3, kTypeAscii, 1, 4},
    {4, kTypeRational, 3, 3},
    {5, kTypeByte, 1, 1},
    {6, kTypeRational, 1, 1},
}};

}  // namespace

// The returned position counts from the start of the block, and the 12 bytes of the entry are
// known to lie within it. Entries after the match are not looked at.
Result<std::optional<std::uint64_t>> find_exif_directory_entry(ExifBlock block, std::uint64_t offset,
                                                               ExifByteOrder order, std::uint16_t tag,
                                                               std::uint32_t entry_limit) {
  const std::uint64_t length = block.size();
  if (offset + 2 > length) return gps_failure("Truncated EXIF directory");
  const std::uint16_t count = gps_u16(block, offset, order);
  // Tested before the walk, so an inflated count is refused instead of scanned.
  if (count > entry_limit) return gps_failure("EXIF directory exceeds the entry limit");
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t position = offset + 2 + i * 12;
    // Unlike read_exif_directory, which reads the entries that fit, a directory cut short before
    // the tag is found is an error: the tag might have been in the lost part.
    if (position + 12 > length) return gps_failure("Truncated EXIF directory entry");
    if (gps_u16(block, position, order) == tag) return position;
  }
  return std::nullopt;
}

// 33/1, 51/1, 30/1 with "S" gives -(33 + 0.85 + 0.008333) = -33.858333. The caller chooses the two
// letters, so one function serves both latitude and longitude.
Result<double> exif_gps_coordinate(const std::optional<ExifValue>& coordinate,
                                   const std::optional<ExifValue>& reference, char positive, char negative) {
  const auto* rationals = coordinate ? std::get_if<ExifRationals>(&*coordinate) : nullptr;
  if (rationals == nullptr) return gps_failure("Missing EXIF GPS coordinate");
  const auto* text = reference ? std::get_if<ExifText>(&*reference) : nullptr;
  if (text == nullptr) return gps_failure("Missing EXIF GPS hemisphere");
  if (rationals->values.size() != 3) return gps_failure("Invalid EXIF GPS coordinate");
  std::array<double, 3> parts{};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto [numerator, denominator] = rationals->values[i];
    if (denominator == 0) return gps_failure("Invalid EXIF GPS fraction");
    parts[i] = static_cast<double>(numerator) / static_cast<double>(denominator);
  }
  for (const double part : parts)
    if (!std::isfinite(part) || part < 0) return gps_failure("Invalid EXIF GPS coordinate");
  // Exactly 60 is refused, while a fraction such as 51.5 minutes is accepted. Degrees have no
  // upper limit here.
  if (parts[1] >= 60 || parts[2] >= 60) return gps_failure("Invalid EXIF GPS coordinate");
  // Zero stands for "no letter matched". The text must be exactly one character, so an empty,
  // lower-case or longer reference is refused.
  double sign = 0;
  if (text->text.size() == 1 && text->text[0] == positive) sign = 1;
  if (text->text.size() == 1 && text->text[0] == negative) sign = -1;
  if (sign == 0) return gps_failure("Invalid EXIF GPS hemisphere");
  return ((parts[0] + parts[1] / 60) + parts[2] / 3600) * sign;
}

Result<std::optional<GeographicPoint>> read_exif_gps_position(ExifBlock block) {
  const std::uint64_t length = block.size();
  // The length tests grow step by step (2, 4, 8 bytes), so each read is covered and each kind of
  // damage gets its own message.
  if (length < 2 || !((block[0] == 0x49 && block[1] == 0x49) || (block[0] == 0x4D && block[1] == 0x4D)))
    return gps_failure("Invalid EXIF byte order");
  const ExifByteOrder order = block[0] == 0x49 ? ExifByteOrder::Little : ExifByteOrder::Big;
  if (length < 4 || gps_u16(block, 2, order) != 42) return gps_failure("Invalid EXIF header");
  if (length < 8) return gps_failure("Truncated EXIF header");
  const std::uint64_t ifd0 = gps_u32(block, 4, order);

  const auto pointer = TX_TRY(find_exif_directory_entry(block, ifd0, order, kGpsPointerTag, kExifIfd0EntryLimit));
  if (!pointer) return std::optional<GeographicPoint>{};
  const std::uint64_t p = *pointer;
  // The entry fits the block whole (the directory walk made sure of it).
  if (gps_u16(block, p + 2, order) != kTypeLong || gps_u32(block, p + 4, order) != 1)
    return gps_failure("Invalid EXIF GPS directory pointer");
  if (p + 12 > length) return gps_failure("Truncated EXIF GPS pointer");
  const std::uint64_t gps = gps_u32(block, p + 8, order);

  // Indexed by tag number, so slot 0 is unused. Slot 5 stays empty too, because the altitude
  // reference is kept as a plain byte.
  std::array<std::optional<ExifValue>, 7> values;  // by tag
  std::optional<std::uint8_t> altitude_reference;
  for (const GpsTagRule& rule : kGpsTags) {
    const auto found = TX_TRY(find_exif_directory_entry(block, gps, order, rule.tag, kExifGpsEntryLimit));
    // A missing tag is no error yet; exif_gps_coordinate refuses it later if it belongs to the
    // latitude or longitude.
    if (!found) continue;
    const std::uint64_t q = *found;
    if (q + 8 > length) return gps_failure("Truncated GPS tag");
    const std::uint16_t type = gps_u16(block, q + 2, order);
    const std::uint32_t count = gps_u32(block, q + 4, order);
    if (type != rule.type || count < rule.least_count || count > rule.most_count)
      return gps_failure("Invalid EXIF GPS field");
    if (rule.tag == 5) {
      // The single byte is stored in the entry's own slot, at its first byte in either byte order.
      if (q + 8 >= length) return gps_failure("Truncated altitude reference");
      if (block[q + 8] > 1) return gps_failure("Invalid EXIF altitude reference");
      altitude_reference = block[q + 8];
      continue;
    }
    // If the fractions lie outside the block, the slot stays empty. A coordinate is then reported
    // as missing, and an altitude is just left out.
    if (auto entry = read_exif_entry(block, q, order)) values[rule.tag] = std::move(entry->value);
  }
  const double latitude = TX_TRY(exif_gps_coordinate(values[2], values[1], 'N', 'S'));
  const double longitude = TX_TRY(exif_gps_coordinate(values[4], values[3], 'E', 'W'));
  GeographicPoint point = TX_TRY(new_geographic_point(latitude, longitude));
  if (const auto* altitude = values[6] ? std::get_if<ExifRationals>(&*values[6]) : nullptr;
      altitude != nullptr && !altitude->values.empty() && altitude->values[0].second != 0) {
    const double metres =
        static_cast<double>(altitude->values[0].first) / static_cast<double>(altitude->values[0].second);
    // Reference 1 means below sea level. Without a reference the comparison is false and the
    // altitude stays positive.
    if (std::isfinite(metres)) point.altitude = altitude_reference == 1 ? -metres : metres;
  }
  return std::optional<GeographicPoint>(std::move(point));
}

}  // namespace tx::media
