// Percent-encoding that keeps only the unreserved characters of RFC 3986
// (letters, digits, "-", ".", "_", "~"): a name so encoded is one path
// segment or query value of any URL, whatever bytes it held.
#pragma once

#include <string>
#include <string_view>

namespace tx::platform {

// Every other byte becomes "%XX" with upper-case hexadecimal digits.
std::string percent_encode_unreserved(std::string_view text);

}  // namespace tx::platform
