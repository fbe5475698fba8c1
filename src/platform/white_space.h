// Trimming by Unicode's White_Space property: command arguments and the
// item keys of failure texts are trimmed this way.
#pragma once

#include <string_view>

namespace tx::platform {

bool is_white_space(char32_t code_point);

// The text without White_Space characters at either end; ill-formed bytes
// count as other characters.
std::string_view trim_white_space(std::string_view text);

}  // namespace tx::platform
