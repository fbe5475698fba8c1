// The byte pattern of a hex content search: pairs of hex digits and quoted
// literal text, white space between them ignored.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tx::fs {

// The bytes, never empty. Errors: "Invalid hex search: unterminated quoted
// text.", "Invalid hex search: odd number of hex digits.", "Invalid hex
// search byte: {}{}" (a digit and the character after it), "Invalid hex
// search byte: {}", "Invalid hex search: no bytes were provided."
Result<std::vector<std::uint8_t>> parse_hex_search_pattern(std::string_view text);

}  // namespace tx::fs
