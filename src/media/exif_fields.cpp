/*
 * Turns the bytes of a TIFF-structured EXIF block into a map of display texts. read_exif_fields
 * checks the header, reads IFD0, then follows two pointer entries in it to the EXIF and GPS
 * directories, handing the byte order from the header down to every read. A directory becomes a
 * map from tag to typed value, and the rule functions pick a usable value from it or return none.
 * map_value formats what was found and put_field drops what was not, so bad data costs a field and
 * raises no error. png_text_field_key stands apart and reads no EXIF data.
 */
#include "media/exif_fields.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "json/utf8.h"
#include "platform/lowercase_text.h"
#include "platform/white_space.h"

namespace tx::media {
namespace {

constexpr std::uint16_t kTagMake = 271;
constexpr std::uint16_t kTagModel = 272;
constexpr std::uint16_t kTagOrientation = 274;
constexpr std::uint16_t kTagSoftware = 305;
constexpr std::uint16_t kTagDateTime = 306;
constexpr std::uint16_t kTagArtist = 315;
constexpr std::uint16_t kTagCopyright = 33432;
constexpr std::uint16_t kTagExifPointer = 34665;
constexpr std::uint16_t kTagGpsPointer = 34853;
constexpr std::uint16_t kTagDateTaken = 36867;
constexpr std::uint16_t kTagDateDigitized = 36868;
constexpr std::uint16_t kTagLensModel = 42036;
constexpr std::uint16_t kTagExposureTime = 33434;
constexpr std::uint16_t kTagFNumber = 33437;
constexpr std::uint16_t kTagFocalLength = 37386;
constexpr std::uint16_t kTagExposureBias = 37380;
constexpr std::uint16_t kTagIso = 34855;
constexpr std::uint16_t kTagFlash = 37385;
constexpr std::uint16_t kTagMeteringMode = 37383;
constexpr std::uint16_t kTagExposureProgram = 34850;
constexpr std::uint16_t kTagWhiteBalance = 41987;
constexpr std::uint16_t kTagColorSpace = 40961;
constexpr std::uint16_t kTagPixelWidth = 40962;
constexpr std::uint16_t kTagPixelHeight = 40963;
// These small numbers mean something only inside the GPS directory, so they are looked up in `gps`
// and not in IFD0 or the EXIF directory.
constexpr std::uint16_t kGpsLatitudeRef = 1;
constexpr std::uint16_t kGpsLatitude = 2;
constexpr std::uint16_t kGpsLongitudeRef = 3;
constexpr std::uint16_t kGpsLongitude = 4;
constexpr std::uint16_t kGpsAltitudeRef = 5;
constexpr std::uint16_t kGpsAltitude = 6;

// Does no bounds check: the caller must have shown that at + 2 lies within the block. The bytes 01
// 02 give 513 in little-endian order and 258 in big-endian order.
std::uint16_t exif_u16(ExifBlock block, std::uint64_t at, ExifByteOrder order) {
  const std::uint16_t a = block[at];
  const std::uint16_t b = block[at + 1];
  return order == ExifByteOrder::Little ? static_cast<std::uint16_t>(a | (b << 8))
                                        : static_cast<std::uint16_t>((a << 8) | b);
}

// Takes the bytes from the most significant down, which for little-endian means from the last
// index to the first: 2A 00 00 00 is read as 00, 00, 00, 2A and gives 42. The caller must have
// shown that four bytes are there.
std::uint32_t exif_u32(ExifBlock block, std::uint64_t at, ExifByteOrder order) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t byte = block[at + (order == ExifByteOrder::Little ? 3 - i : i)];
    value = (value << 8) | byte;
  }
  return value;
}

// Bytes per element of a TIFF type. Zero marks a type that is not decoded, such as 6 or 12, and
// makes read_exif_entry refuse the entry.
std::size_t exif_unit_size(std::uint16_t type) {
  switch (type) {
    case 1: case 2: case 7: return 1;
    case 3: return 2;
    case 4: case 9: return 4;
    case 5: case 10: return 8;
    default: return 0;
  }
}

// The lossy decoding comes first, so that damaged bytes still end as UTF-8 text.
std::string exif_ascii_text(ExifBlock bytes) {
  std::string text = json::decode_utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  while (!text.empty() && text.back() == '\0') text.pop_back();
  // White space is trimmed after the closing NULs are gone, because they would otherwise hide the
  // padding in front of them: "Canon", two spaces and a NUL become "Canon". A NUL in the middle of
  // the text stays.
  return std::string(platform::trim_white_space(text));
}

// The pointer leads into the directory itself, so it holds only while that directory lives and the
// entry is not replaced. Null means the tag is absent.
const ExifValue* find_tag(const ExifDirectory& directory, std::uint16_t tag) {
  const auto found = directory.find(tag);
  return found == directory.end() ? nullptr : &found->second;
}

// A tag stored with a type other than ASCII counts as absent, and so does a text left empty by
// trimming. The result is a copy that outlives the directory.
std::optional<std::string> text_rule(const ExifDirectory& directory, std::uint16_t tag) {
  const auto* value = find_tag(directory, tag);
  const auto* text = value ? std::get_if<ExifText>(value) : nullptr;
  if (text == nullptr || text->text.empty()) return std::nullopt;
  return text->text;
}

// Accepts an unsigned number in any of three widths or signs and uses the first element, ignoring
// the rest. An entry with a count of zero decodes to an empty list, hence the empty tests before
// front().
std::optional<std::uint32_t> first_unsigned_rule(const ExifDirectory& directory, std::uint16_t tag) {
  const auto* value = find_tag(directory, tag);
  if (value == nullptr) return std::nullopt;
  if (const auto* shorts = std::get_if<ExifShorts>(value); shorts && !shorts->values.empty())
    return shorts->values.front();
  if (const auto* longs = std::get_if<ExifLongs>(value); longs && !longs->values.empty())
    return longs->values.front();
  // A negative value is treated as absent, since the cast would turn -1 into 4294967295.
  if (const auto* signed_longs = std::get_if<ExifSignedLongs>(value);
      signed_longs && !signed_longs->values.empty() && signed_longs->values.front() >= 0)
    return static_cast<std::uint32_t>(signed_longs->values.front());
  return std::nullopt;
}

// Uses the first fraction of the entry and gives none for a zero denominator. Signed fractions
// count only when the caller allows them, so a tag expected to be unsigned is dropped if it is
// stored as signed.
std::optional<double> rational_rule(const ExifDirectory& directory, std::uint16_t tag, bool signed_allowed) {
  const auto* value = find_tag(directory, tag);
  if (value == nullptr) return std::nullopt;
  if (const auto* rationals = std::get_if<ExifRationals>(value);
      rationals && !rationals->values.empty() && rationals->values.front().second != 0) {
    const auto [numerator, denominator] = rationals->values.front();
    return static_cast<double>(numerator) / static_cast<double>(denominator);
  }
  if (const auto* rationals = std::get_if<ExifSignedRationals>(value);
      signed_allowed && rationals && !rationals->values.empty() && rationals->values.front().second != 0) {
    // Both parts become doubles before the division: in integers -1/3 would be cut to 0, and the
    // lowest 32-bit value divided by -1 would overflow.
    const auto [numerator, denominator] = rationals->values.front();
    return static_cast<double>(numerator) / static_cast<double>(denominator);
  }
  return std::nullopt;
}

// Times between 0 and 1 second become a whole reciprocal: 0.004 gives "1/250 s", and 0.3 gives
// "1/3 s" because 3.33 rounds to 3. Zero and times from one second up stay decimal, so 2.5 gives
// "2.5 s".
std::string exposure_time_text(double seconds) {
  if (seconds > 0 && seconds < 1) {
    const double reciprocal = std::round(1.0 / seconds);  // halves away from zero
    // The clamp must come before the cast, because converting a double beyond the 32-bit range is
    // undefined behaviour.
    const double clamped = std::min(reciprocal, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
    return "1/" + std::to_string(static_cast<std::uint32_t>(clamped)) + " s";
  }
  return format_trimmed_decimal(seconds, 2) + " s";
}

// A value outside 1 to 8 still yields a text, so the field reads "Unknown" when the tag is present
// but odd, and is left out only when no number could be read.
std::string_view orientation_text(std::uint32_t value) {
  switch (value) {
    case 1: return "Normal";
    case 2: return "Mirrored horizontal";
    case 3: return "Rotated 180";
    case 4: return "Mirrored vertical";
    case 5: return "Mirrored horizontal then rotated 270";
    case 6: return "Rotated 90 clockwise";
    case 7: return "Mirrored horizontal then rotated 90";
    case 8: return "Rotated 270 clockwise";
    default: return "Unknown";
  }
}

// The values are not contiguous: 255 has a text of its own, while 0 and 7 to 254 fall to
// "Unknown".
std::string_view metering_text(std::uint32_t value) {
  switch (value) {
    case 1: return "Average";
    case 2: return "Center weighted average";
    case 3: return "Spot";
    case 4: return "Multi-spot";
    case 5: return "Pattern";
    case 6: return "Partial";
    case 255: return "Other";
    default: return "Unknown";
  }
}

std::string_view exposure_program_text(std::uint32_t value) {
  switch (value) {
    case 1: return "Manual";
    case 2: return "Normal program";
    case 3: return "Aperture priority";
    case 4: return "Shutter priority";
    case 5: return "Creative program";
    case 6: return "Action program";
    case 7: return "Portrait mode";
    case 8: return "Landscape mode";
    default: return "Unknown";
  }
}

// Degrees, minutes and seconds as signed decimal degrees: 48/1, 51/1, 30/1 gives 48 + 0.85 +
// 0.008333 = 48.858333. Fractions after the third are ignored and no range is checked, unlike
// exif_gps_coordinate, which refuses such input.
std::optional<double> lenient_gps_degrees(const ExifDirectory& gps, std::uint16_t coordinate_tag,
                                          std::uint16_t reference_tag) {
  const auto* value = find_tag(gps, coordinate_tag);
  const auto* rationals = value ? std::get_if<ExifRationals>(value) : nullptr;
  if (rationals == nullptr || rationals->values.size() < 3) return std::nullopt;
  double parts[3];
  for (int i = 0; i < 3; ++i) {
    const auto [numerator, denominator] = rationals->values[static_cast<std::size_t>(i)];
    // One zero denominator discards the whole coordinate, since a position with a part left out
    // would be a wrong place.
    if (denominator == 0) return std::nullopt;
    parts[i] = static_cast<double>(numerator) / static_cast<double>(denominator);
  }
  double degrees = (parts[0] + parts[1] / 60.0) + parts[2] / 3600.0;
  const auto* reference = find_tag(gps, reference_tag);
  const auto* reference_text = reference ? std::get_if<ExifText>(reference) : nullptr;
  // Only an exact "S" or "W" makes the result negative; a missing or different reference leaves it
  // positive.
  if (reference_text && (reference_text->text == "S" || reference_text->text == "W")) degrees = -degrees;
  return degrees;
}

// Like first_unsigned_rule but also takes BYTE values, which that function does not. Anything
// absent or unusable becomes 0, and the caller negates the altitude only for 1.
std::uint32_t altitude_reference(const ExifDirectory& gps) {
  const auto* value = find_tag(gps, kGpsAltitudeRef);
  if (value == nullptr) return 0;
  if (const auto* bytes = std::get_if<ExifBytes>(value); bytes && !bytes->values.empty())
    return bytes->values.front();
  if (const auto* shorts = std::get_if<ExifShorts>(value); shorts && !shorts->values.empty())
    return shorts->values.front();
  if (const auto* longs = std::get_if<ExifLongs>(value); longs && !longs->values.empty())
    return longs->values.front();
  if (const auto* signed_longs = std::get_if<ExifSignedLongs>(value); signed_longs && !signed_longs->values.empty())
    return signed_longs->values.front() < 0 ? 0 : static_cast<std::uint32_t>(signed_longs->values.front());
  return 0;
}

// Follows a pointer entry of IFD0, whose value is an offset from the start of the block. Without a
// pointer the directory is empty, and each rule applied to it then finds nothing. Pointers are
// followed just this one level down, so an offset leading back to IFD0 cannot cause a loop.
ExifDirectory sub_directory(ExifBlock block, const ExifDirectory& ifd0, std::uint16_t pointer_tag,
                            ExifByteOrder order) {
  const auto offset = first_unsigned_rule(ifd0, pointer_tag);
  if (!offset) return {};
  return read_exif_directory(block, *offset, order);
}

// Leaves the map untouched for a missing or empty text, so a key in the map has a text to show. A
// key put twice would keep the later text.
void put_field(MetadataFieldMap& fields, std::string_view key, std::optional<std::string> text) {
  if (text && !text->empty()) fields.insert_or_assign(std::string(key), std::move(*text));
}

// Passes an empty optional through without calling `f`, so the formatters need not handle absence.
// The explicit std::string lets `f` return either a string or a string_view.
template <class F>
std::optional<std::string> map_value(const auto& value, F&& f) {
  if (!value) return std::nullopt;
  return std::string(f(*value));
}

}  // namespace

// An entry is a tag (2 bytes), a type (2), a count (4) and a 4-byte slot that holds the data or
// its offset. Two SHORTs take 4 bytes and sit in the slot itself; three take 6, so the slot then
// holds the offset from the start of the block.
std::optional<ExifEntry> read_exif_entry(ExifBlock block, std::uint64_t position, ExifByteOrder order) {
  const std::uint64_t length = block.size();
  // Covers tag, type and count only. The slot is checked below, once it is known whether it holds
  // an offset or how many data bytes it must supply.
  if (position + 8 > length) return std::nullopt;
  const std::uint16_t tag = exif_u16(block, position, order);
  const std::uint16_t type = exif_u16(block, position + 2, order);
  const std::uint64_t count = exif_u32(block, position + 4, order);
  const std::size_t unit = exif_unit_size(type);
  if (unit == 0) return std::nullopt;
  const std::uint64_t size = count * unit;  // at most 2^32 * 8: no overflow
  std::uint64_t at = position + 8;
  if (size > 4) {
    if (position + 12 > length) return std::nullopt;
    at = exif_u32(block, position + 8, order);
  }
  // This one check covers inline and offset data alike, and the loops below rely on it: they read
  // count * unit bytes from `at` with no further test. It also keeps a huge declared count from
  // filling a vector, as the data must really be in the block.
  if (at + size > length) return std::nullopt;
  const ExifBlock data = block.subspan(at, size);
  ExifEntry entry{tag, ExifOther{}};
  switch (type) {
    case 1:
      entry.value = ExifBytes{{data.begin(), data.end()}};
      break;
    case 2:
      entry.value = ExifText{exif_ascii_text(data)};
      break;
    case 3: {
      ExifShorts shorts;
      for (std::uint64_t i = 0; i < count; ++i) shorts.values.push_back(exif_u16(block, at + i * 2, order));
      entry.value = std::move(shorts);
      break;
    }
    case 4: {
      ExifLongs longs;
      for (std::uint64_t i = 0; i < count; ++i) longs.values.push_back(exif_u32(block, at + i * 4, order));
      entry.value = std::move(longs);
      break;
    }
    case 5: {
      ExifRationals rationals;
      for (std::uint64_t i = 0; i < count; ++i)
        rationals.values.emplace_back(exif_u32(block, at + i * 8, order), exif_u32(block, at + i * 8 + 4, order));
      entry.value = std::move(rationals);
      break;
    }
    case 9: {
      ExifSignedLongs longs;
      // The bits are read as unsigned and then reinterpreted in two's complement, so FF FF FF FF
      // becomes -1.
      for (std::uint64_t i = 0; i < count; ++i)
        longs.values.push_back(static_cast<std::int32_t>(exif_u32(block, at + i * 4, order)));
      entry.value = std::move(longs);
      break;
    }
    case 10: {
      ExifSignedRationals rationals;
      for (std::uint64_t i = 0; i < count; ++i)
        rationals.values.emplace_back(static_cast<std::int32_t>(exif_u32(block, at + i * 8, order)),
                                      static_cast<std::int32_t>(exif_u32(block, at + i * 8 + 4, order)));
      entry.value = std::move(rationals);
      break;
    }
    default:
      break;  // UNDEFINED keeps no payload
  }
  return entry;
}

ExifDirectory read_exif_directory(ExifBlock block, std::uint64_t offset, ExifByteOrder order) {
  ExifDirectory directory;
  // The order of the tests matters: the subtraction is unsigned and would wrap if the offset lay
  // past the end.
  if (offset > block.size() || block.size() - offset < 2) return directory;
  const std::uint64_t count = exif_u16(block, offset, order);
  // Whole 12-byte entries that have room after the 2-byte count. With a 100-byte block and offset
  // 8 that is 90 / 12 = 7, so a declared count of 20 reads 7 entries.
  const std::uint64_t fitting = (block.size() - offset - 2) / 12;
  for (std::uint64_t i = 0; i < std::min(count, fitting); ++i) {
    // An entry that cannot be decoded is skipped and the walk goes on. When a tag occurs twice the
    // last one wins, whereas find_exif_directory_entry stops at the first.
    if (auto entry = read_exif_entry(block, offset + 2 + i * 12, order))
      directory.insert_or_assign(entry->tag, std::move(entry->value));
  }
  return directory;
}

MetadataFieldMap read_exif_fields(ExifBlock block) {
  MetadataFieldMap fields;
  // Eight bytes hold the byte-order mark, the number 42 and the offset of IFD0, so the header
  // reads below need no checks of their own.
  if (block.size() < 8) return fields;
  ExifByteOrder order;
  if (block[0] == 0x49 && block[1] == 0x49) {
    order = ExifByteOrder::Little;
  } else if (block[0] == 0x4D && block[1] == 0x4D) {
    order = ExifByteOrder::Big;
  } else {
    return fields;
  }
  // Read in the order just found, so this also confirms the mark: the wrong order would give 10752
  // instead of 42.
  if (exif_u16(block, 2, order) != 42) return fields;
  const ExifDirectory ifd0 = read_exif_directory(block, exif_u32(block, 4, order), order);
  const ExifDirectory exif = sub_directory(block, ifd0, kTagExifPointer, order);
  const ExifDirectory gps = sub_directory(block, ifd0, kTagGpsPointer, order);
  const auto digits = [](std::uint32_t value) { return std::to_string(value); };

  put_field(fields, "camera_make", text_rule(ifd0, kTagMake));
  put_field(fields, "camera_model", text_rule(ifd0, kTagModel));
  put_field(fields, "software", text_rule(ifd0, kTagSoftware));
  put_field(fields, "artist", text_rule(ifd0, kTagArtist));
  put_field(fields, "copyright", text_rule(ifd0, kTagCopyright));
  put_field(fields, "orientation", map_value(first_unsigned_rule(ifd0, kTagOrientation), orientation_text));
  put_field(fields, "date_modified_exif", text_rule(ifd0, kTagDateTime));
  put_field(fields, "date_taken", text_rule(exif, kTagDateTaken));
  put_field(fields, "date_digitized", text_rule(exif, kTagDateDigitized));
  put_field(fields, "lens_model", text_rule(exif, kTagLensModel));
  // Signed fractions are refused here, as they are for every field but the exposure bias, which
  // may be below zero.
  put_field(fields, "exposure_time", map_value(rational_rule(exif, kTagExposureTime, false), exposure_time_text));
  // One decimal, trimmed: 28/10 gives "f/2.8" and 40/10 gives "f/4".
  put_field(fields, "f_number", map_value(rational_rule(exif, kTagFNumber, false),
                                          [](double v) { return "f/" + format_trimmed_decimal(v, 1); }));
  put_field(fields, "focal_length", map_value(rational_rule(exif, kTagFocalLength, false),
                                              [](double v) { return format_trimmed_decimal(v, 1) + " mm"; }));
  put_field(fields, "exposure_bias", map_value(rational_rule(exif, kTagExposureBias, true),
                                               [](double v) { return format_trimmed_decimal(v, 2) + " EV"; }));
  put_field(fields, "iso", map_value(first_unsigned_rule(exif, kTagIso), digits));
  // Bit 0 alone decides; the other bits are ignored. 25 (binary 11001) reads as fired, 16 (binary
  // 10000) as not fired.
  put_field(fields, "flash", map_value(first_unsigned_rule(exif, kTagFlash), [](std::uint32_t v) {
              return std::string_view((v & 1) != 0 ? "Fired" : "Did not fire");
            }));
  put_field(fields, "metering_mode", map_value(first_unsigned_rule(exif, kTagMeteringMode), metering_text));
  put_field(fields, "exposure_program",
            map_value(first_unsigned_rule(exif, kTagExposureProgram), exposure_program_text));
  put_field(fields, "white_balance", map_value(first_unsigned_rule(exif, kTagWhiteBalance), [](std::uint32_t v) {
              return std::string_view(v == 0 ? "Auto" : v == 1 ? "Manual" : "Unknown");
            }));
  put_field(fields, "color_space", map_value(first_unsigned_rule(exif, kTagColorSpace), [](std::uint32_t v) {
              return std::string_view(v == 1 ? "sRGB" : v == 65535 ? "Uncalibrated" : "Unknown");
            }));
  put_field(fields, "exif_image_width", map_value(first_unsigned_rule(exif, kTagPixelWidth), digits));
  put_field(fields, "exif_image_height", map_value(first_unsigned_rule(exif, kTagPixelHeight), digits));
  const auto six_decimals = [](double v) { return format_trimmed_decimal(v, 6); };
  put_field(fields, "gps_latitude", map_value(lenient_gps_degrees(gps, kGpsLatitude, kGpsLatitudeRef), six_decimals));
  put_field(fields, "gps_longitude",
            map_value(lenient_gps_degrees(gps, kGpsLongitude, kGpsLongitudeRef), six_decimals));
  // Handled apart from the other fields because the sign sits in a second tag and must be applied
  // before formatting.
  if (auto altitude = rational_rule(gps, kGpsAltitude, false)) {
    if (altitude_reference(gps) == 1) *altitude = -*altitude;
    put_field(fields, "gps_altitude", format_trimmed_decimal(*altitude, 1) + " m");
  }
  return fields;
}

// The buffer holds the longest finite double in fixed form, 309 digits before the point, plus
// sign, point and the few decimals used here.
std::string format_trimmed_decimal(double value, int decimals) {
  // to_chars in fixed form gives the correctly rounded text of the double's
  // exact value, which is what the field texts promise.
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  // If the conversion fails, the range is empty and so is the text; the buffer's contents are not
  // used.
  std::string text(buffer, result.ec == std::errc{} ? result.ptr : buffer);
  // Zeros are removed only behind a point, otherwise 100 with no decimals would shrink to "1".
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    // The loop above stops at the point, so 50.0 is "50." by now and ends as "50".
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  return text;
}

// Builds a field key from the keyword of a PNG text entry: " Creation Time " gives
// "png_creation_time". Inner runs of "_" are kept, and different keywords can share a key, as "a
// b" and "a-b" both give "png_a_b".
std::string png_text_field_key(std::string_view keyword) {
  const std::string lowered = platform::lowercase_text(platform::trim_white_space(keyword));
  std::string key;
  for (std::size_t at = 0; at < lowered.size();) {
    const auto byte = static_cast<unsigned char>(lowered[at]);
    if (byte < 0x80) {
      const bool letter_or_digit = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                                   (byte >= '0' && byte <= '9');
      key.push_back(letter_or_digit ? static_cast<char>(byte) : '_');
      ++at;
      continue;
    }
    // One "_" per character: step over the whole sequence (or one bad byte).
    const auto sequence = json::detail::scan_utf8_sequence(
        reinterpret_cast<const unsigned char*>(lowered.data()) + at,
        reinterpret_cast<const unsigned char*>(lowered.data()) + lowered.size());
    key.push_back('_');
    // The step is at least one byte, so the loop ends even when the scan reports a length of 0.
    at += std::max<std::size_t>(sequence.length, 1);
  }
  // Only the outer "_" go: "(c)" became "_c_" and ends as "png_c". A keyword without any ASCII
  // letter or digit has nothing left and takes the fixed key.
  const auto first = key.find_first_not_of('_');
  if (first == std::string::npos) return "png_text";
  const auto last = key.find_last_not_of('_');
  return "png_" + key.substr(first, last - first + 1);
}

}  // namespace tx::media
