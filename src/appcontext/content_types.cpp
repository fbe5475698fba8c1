/*
 * Maps the extension of a key to a media type by a linear search of a small constant table, with a
 * general binary type as the answer when nothing matches.
 */
#include "appcontext/content_types.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace tx::appcontext {
namespace {

struct ContentType {
  std::string_view extension;
  std::string_view type;
};

// Extensions must be lower case, since the lookup lowers the key's letters and not these. The
// array size must equal the number of rows: a spare element would be empty and would match a key
// that ends in a dot.
constexpr std::array<ContentType, 26> kContentTypes{{
    {"avif", "image/avif"},
    {"css", "text/css"},
    {"gif", "image/gif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"mjs", "text/javascript"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"ogg", "audio/ogg"},
    {"otf", "font/otf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
}};

}  // namespace

std::string_view content_type_for(std::string_view key) {
  const std::size_t dot = key.rfind('.');
  const std::size_t slash = key.rfind('/');
  // A dot before the last slash belongs to a folder name. In "/a.b/file" the dot is at 2 and the
  // slash at 4, so the key has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  const std::string_view extension = key.substr(dot + 1);
  for (const ContentType& entry : kContentTypes) {
    if (std::ranges::equal(entry.extension, extension, [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        })) {
      return entry.type;
    }
  }
  return "application/octet-stream";
}

}  // namespace tx::appcontext
