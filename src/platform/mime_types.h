// The one extension-to-MIME table of the program: the system's
// /etc/mime.types (Debian's media-types), read once on first use, with a few
// rows pinned so that what pages and media players receive does not depend on
// the installed table. Used by the viewers' asset scheme and the web shares.
#pragma once

#include <string_view>

namespace tx::platform {

// The type for a file name or path: the extension is the text after the last
// "." of the final component (none when its only "." is its first character),
// compared without regard to ASCII case. No extension, one that is not
// UTF-8, or one the table lacks gives "application/octet-stream".
std::string_view mime_type_for_path(std::string_view path);

// The table's first type for an extension (no dot, any letter case), or empty.
std::string_view mime_type_for_extension(std::string_view extension);

}  // namespace tx::platform
