/*
 * Converts paths between the file system's bytes and the plan file's UTF-16 units. One direction
 * scans the bytes and escapes each one that starts no valid sequence; the other joins surrogate
 * pairs, turns escapes back into bytes and encodes the rest as UTF-8.
 */
#include "copyplan/copy_plan_file_path.h"

#include <cstdint>

#include "json/utf8.h"

namespace tx::copyplan {
namespace {

constexpr char16_t kEscapedByteBase = 0xDC00;

// The code point of a well-formed sequence of 2 to 4 bytes.
char32_t decode_sequence(const unsigned char* at, std::size_t length) {
  // The mask keeps the lead byte's data bits, 0x1F for length 2: C3 A9 gives 0x03, then 0x03 << 6
  // | 0x29 = 0xE9.
  char32_t point = at[0] & (0x7F >> length);
  for (std::size_t offset = 1; offset < length; ++offset) point = (point << 6) | (at[offset] & 0x3F);
  return point;
}

bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::u16string path_to_plan_units(std::string_view path) {
  std::u16string units;
  // Enough for any path: no byte yields more than one unit, and a 4-byte sequence yields two.
  units.reserve(path.size());
  const auto* cursor = reinterpret_cast<const unsigned char*>(path.data());
  const auto* const end = cursor + path.size();
  while (cursor != end) {
    if (*cursor < 0x80) {
      units.push_back(*cursor++);
      continue;
    }
    const auto sequence = json::detail::scan_utf8_sequence(cursor, end);
    if (!sequence.valid) {
      // One byte at a time: the bytes after it may begin a valid sequence.
      units.push_back(static_cast<char16_t>(kEscapedByteBase + *cursor++));
      continue;
    }
    const char32_t point = decode_sequence(cursor, sequence.length);
    if (point < 0x10000) {
      units.push_back(static_cast<char16_t>(point));
    } else {
      // U+1F600 leaves 0xF600, which splits into 0xD83D and 0xDE00.
      units.push_back(static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF)));
    }
    cursor += sequence.length;
  }
  return units;
}

std::string path_from_plan_units(std::u16string_view units) {
  std::string path;
  path.reserve(units.size());
  for (std::size_t at = 0; at < units.size(); ++at) {
    const char16_t unit = units[at];
    if (unit < 0x80) {
      path.push_back(static_cast<char>(unit));
    } else if (is_high_surrogate(unit) && at + 1 < units.size() && is_low_surrogate(units[at + 1])) {
      json::detail::append_utf8(path, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (units[at + 1] - 0xDC00));
      // Skips the low half, which could otherwise be taken for an escaped byte when it lies in
      // U+DC80 to U+DCFF.
      ++at;
    } else if (unit >= 0xDC80 && unit <= 0xDCFF) {
      path.push_back(static_cast<char>(unit - kEscapedByteBase));
    } else {
      json::detail::append_utf8(path, unit);
    }
  }
  return path;
}

}  // namespace tx::copyplan
