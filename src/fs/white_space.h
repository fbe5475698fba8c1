// Trimming by Unicode's White_Space property, as the command arguments are
// trimmed.
#pragma once

#include <string_view>

namespace tx::fs {

bool is_white_space(char32_t code_point);

// The text without White_Space characters at either end; ill-formed bytes
// count as other characters.
std::string_view trim_white_space(std::string_view text);

}  // namespace tx::fs
