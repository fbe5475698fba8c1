// The media type a file of the web content is served with.
#pragma once

#include <string_view>

namespace tx::appcontext {

// By the extension of `key` (letter case ignored); "application/octet-stream"
// for any other.
std::string_view content_type_for(std::string_view key);

}  // namespace tx::appcontext
