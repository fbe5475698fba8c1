// Character-level helpers the search's name and content tests share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tx::fs {

struct DecodedCharacter {
  char32_t code_point;
  std::size_t length;  // bytes taken; an ill-formed sequence reads as U+FFFD
};

// The character that begins at byte `at` (before the end of `text`).
DecodedCharacter decode_character(std::string_view text, std::size_t at);

// A letter or digit in the Unicode sense, or "_": what a whole word may not
// touch on either side.
bool is_word_character(char32_t code_point);

// The text with each ill-formed UTF-8 sequence replaced by U+FFFD, kept as
// a view of `bytes` when it is already well formed.
std::string_view as_text(std::string_view bytes, std::string& scratch);

}  // namespace tx::fs
