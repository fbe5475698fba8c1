#include "fs/search_text.h"

#include <glib.h>

#include "fs/directory_listing.h"
#include "json/utf8.h"

namespace tx::fs {

DecodedCharacter decode_character(std::string_view text, std::size_t at) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data()) + at;
  if (*begin < 0x80) return {*begin, 1};
  const auto* end = reinterpret_cast<const unsigned char*>(text.data()) + text.size();
  const json::detail::Utf8Sequence sequence = json::detail::scan_utf8_sequence(begin, end);
  if (!sequence.valid) return {U'\uFFFD', sequence.length};
  // The sequence is well formed, so its payload bits can be taken directly.
  char32_t code = *begin & (0xFF >> (sequence.length + 1));
  for (std::size_t i = 1; i < sequence.length; ++i) code = (code << 6) | (begin[i] & 0x3F);
  return {code, sequence.length};
}

bool is_word_character(char32_t code_point) {
  if (code_point < 0x80) {
    return (code_point >= 'a' && code_point <= 'z') || (code_point >= 'A' && code_point <= 'Z') ||
           (code_point >= '0' && code_point <= '9') || code_point == '_';
  }
  switch (g_unichar_type(static_cast<gunichar>(code_point))) {
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_OTHER_LETTER:
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_LETTER_NUMBER:
    case G_UNICODE_OTHER_NUMBER:
    // Spacing marks are the vowel signs of the Indic and South-East Asian
    // scripts, which Unicode counts as alphabetic.
    case G_UNICODE_SPACING_MARK:
      return true;
    default:
      return false;
  }
}

std::string_view as_text(std::string_view bytes, std::string& scratch) {
  if (json::is_valid_utf8(bytes)) return bytes;
  scratch.clear();
  append_lossy_utf8(scratch, bytes);
  return scratch;
}

}  // namespace tx::fs
