// TEMPORARY: stand-ins for the web share's response helpers until its
// branch is merged; removed then in favour of the one implementation.
#pragma once

#include <string>
#include <string_view>

#include "platform/mime_types.h"

namespace tx::share {

// Works in one pass over the input, so the ampersands it adds are not escaped again: `a<b` becomes
// `a&lt;b`. Both kinds of quote are replaced, so the result also fits inside an attribute value.
inline std::string escape_html(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

inline std::string_view content_type_for_path(std::string_view path) { return platform::mime_type_for_path(path); }

// Encodes byte by byte, so a multi-byte character becomes several escapes: the bytes C3 A9 give
// "%C3%A9". A slash is encoded too, so pass one segment, not a whole path.
inline std::string share_percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that a byte above 0x7F gives an index from 0 to 15 below rather than a negative
  // one.
  for (const unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace tx::share

#include <optional>
#include <vector>

namespace tx::share {

inline bool is_media_file(std::string_view name) {
  const std::string_view type = content_type_for_path(name);
  if (type.starts_with("audio/") || type.starts_with("video/") || type.starts_with("image/")) return true;
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension: ".srt" is refused, while "film.SRT" is
  // lowered to "srt" and accepted.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return ext == "srt" || ext == "ass" || ext == "ssa" || ext == "vtt";
}

// Segments of a share path, or nothing where the web share answers a status.
inline std::optional<std::vector<std::string>> split_share_segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Empty pieces are skipped: "/a//b/" gives "a" and "b", and an empty path gives an empty list,
  // not nothing.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    if (!piece.empty()) {
      std::string decoded;
      for (std::size_t i = 0; i < piece.size(); ++i) {
        if (piece[i] != '%') { decoded += piece[i]; continue; }
        // An escape needs two digits after the percent sign; "%4" at the end refuses the whole
        // path.
        if (i + 2 >= piece.size()) return std::nullopt;
        auto hexv = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
        const int hi = hexv(piece[i + 1]), lo = hexv(piece[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        decoded += static_cast<char>(hi * 16 + lo);
        i += 2;
      }
      // Checked after decoding, so "%2e%2e" is refused like "..", and "a%2Fb" cannot bring a
      // separator into a segment.
      if (decoded == "." || decoded == ".." || decoded.find('/') != std::string::npos) return std::nullopt;
      out.push_back(std::move(decoded));
    }
    start = end + 1;
  }
  return out;
}

}  // namespace tx::share
