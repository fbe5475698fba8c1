// The lower-case key that names are sorted and matched by, and the
// upper-case form that format names are shown in.
#pragma once

#include <string>
#include <string_view>

namespace tx::platform {

// The full Unicode lower-case form of `text`, the same in every locale:
// one code point may become several (U+0130), and a capital sigma that ends a
// word becomes the final sigma. Bytes that are not valid UTF-8 are kept as
// they are, so distinct names never share a key.
std::string lowercase_text(std::string_view text);

// The full Unicode upper-case form of `text`, the same in every locale: the
// unconditional special casings apply (ß becomes SS, a ligature its letters).
// Bytes that are not valid UTF-8 are kept as they are.
std::string uppercase_text(std::string_view text);

}  // namespace tx::platform
