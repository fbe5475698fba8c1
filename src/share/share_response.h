// The small pure helpers every answer of a web share goes through: the
// hardening headers, the decoding of a request path into names, the one
// byte range a file answer honours, HTML escaping, the percent-encoding of
// links and download names, and the content type of a file name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/http_server.h"

namespace tx::share {

// A status with an empty body and the four hardening headers, no content type.
http::Response hardened_response(int status);
// The same with a body in memory.
http::Response hardened_text_response(int status, std::string body);

// Sets a header already present (names without regard to case) or adds it.
void set_header(http::Response& response, std::string_view name, std::string value);

// Every byte but ASCII letters, digits, "-", ".", "_" and "~" as "%XX".
std::string share_percent_encode(std::string_view text);

// C0 controls, DEL and the C1 controls (U+0080-U+009F) of UTF-8 text.
bool has_control_character(std::string_view text);

// A name that may be one segment of a share path or a listed name.
bool is_valid_share_name(std::string_view name);

// The decoded segments of a request path, or the status that refuses it
// (414 for a path over 8,192 bytes, 400 for a bad escape or name).
struct PathStatus {
  int status = 0;
};
std::variant<std::vector<std::string>, PathStatus> split_share_path(std::string_view path);

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};
struct NoRange {
  friend bool operator==(const NoRange&, const NoRange&) = default;
};
struct InvalidRange {
  friend bool operator==(const InvalidRange&, const InvalidRange&) = default;
};
using RangeRequest = std::variant<NoRange, ByteRange, InvalidRange>;
// `header` null: no Range header.
RangeRequest parse_byte_range(const std::string* header, std::uint64_t size);

std::string escape_html(std::string_view text);
// The same appended to `out`.
void append_escaped_html(std::string& out, std::string_view text);

// The MIME type of a name or path by its extension (octet-stream when unknown).
std::string_view content_type_for_path(std::string_view name);

// Media a renderer may fetch: an audio, video or image type, or a subtitle
// file ("srt", "ass", "ssa", "vtt" in any case).
bool is_media_file(std::string_view name);

// The part of a MIME type before "/".
std::string_view top_level_type(std::string_view mime);

// True when the text holds only TAB and 0x20-0x7E: the header values the
// share reads at all.
bool is_visible_header_text(std::string_view text);

}  // namespace tx::share
