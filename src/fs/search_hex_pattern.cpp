/*
 * Builds the bytes in one left-to-right pass over decoded characters, so an error quotes a whole
 * character instead of one byte of it. Each round skips white space, copies a quoted run or pairs
 * two hex digits, and the first fault drops whatever was gathered.
 */
#include "fs/search_hex_pattern.h"

#include <string>

#include "fs/search_text.h"
#include "fs/white_space.h"

namespace tx::fs {
namespace {

int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

std::unexpected<Error> invalid(std::string text) { return fail_text(ErrorKind::Invalid, std::move(text)); }

}  // namespace

Result<std::vector<std::uint8_t>> parse_hex_search_pattern(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  std::size_t at = 0;
  while (at < text.size()) {
    const DecodedCharacter c = decode_character(text, at);
    const std::string_view spelled = text.substr(at, c.length);
    at += c.length;
    if (is_white_space(c.code_point)) continue;
    if (c.code_point == '"') {
      const std::size_t close = text.find('"', at);
      if (close == std::string_view::npos) return invalid("Invalid hex search: unterminated quoted text.");
      // The quoted bytes are copied as they stand, with no escapes, so a quote can't be part of
      // the text; an empty pair adds nothing.
      bytes.insert(bytes.end(), text.begin() + static_cast<std::ptrdiff_t>(at),
                   text.begin() + static_cast<std::ptrdiff_t>(close));
      at = close + 1;
      continue;
    }
    const int high = hex_value(c.code_point);
    if (high < 0) return invalid("Invalid hex search byte: " + std::string(spelled));
    if (at == text.size()) return invalid("Invalid hex search: odd number of hex digits.");
    // The low digit must follow directly, as white space is skipped only between pairs: "41 4a"
    // gives 0x41 and 0x4A, but "4 1" fails on the space.
    const DecodedCharacter next = decode_character(text, at);
    const int low = hex_value(next.code_point);
    if (low < 0) {
      return invalid("Invalid hex search byte: " + std::string(spelled) +
                     std::string(text.substr(at, next.length)));
    }
    at += next.length;
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  if (bytes.empty()) return invalid("Invalid hex search: no bytes were provided.");
  return bytes;
}

}  // namespace tx::fs
