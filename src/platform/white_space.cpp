/*
 * Trims UTF-8 text from both ends, decoding one character at a time and testing it against the
 * White_Space set. The result is a view into the caller's bytes, so it lives no longer than they
 * do.
 */
#include "platform/white_space.h"

#include <utility>

namespace tx::platform {

// Code points with Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

namespace {

// The scalar value of the UTF-8 character at `text[at]` and its length; an
// ill-formed byte counts as one non-blank character.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (length == 1 || at + length > text.size()) return {lead < 0x80 ? lead : 0xFFFD, 1};
  // Keeps the lead byte's payload bits. For E3 80 80 the length is 3 and the mask 0x0F, leaving 3;
  // two shifts by 6 then give U+3000.
  char32_t value = lead & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return {0xFFFD, 1};
    value = (value << 6) | (next & 0x3F);
  }
  return {value, length};
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [c, length] = decode_at(text, begin);
    if (!is_white_space(c)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto [c, length] = decode_at(text, start);
    // The character must end exactly at `end`. In "a" followed by a space and a stray 0x80, the
    // walk back stops at the space, whose length falls one short, so nothing is trimmed.
    if (start + length != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace tx::platform
