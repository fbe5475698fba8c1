/*
 * Builds the share's bare responses and checks or rewrites the text that goes into and out of
 * them. A request path is cut at its slashes first, then each piece is percent-decoded, checked as
 * UTF-8 and checked as a name, in that order. A Range header becomes inclusive offsets within a
 * known size. Bad input comes back as a value such as a status, InvalidRange or false, and no
 * state is kept between calls.
 */
#include "share/share_response.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "http/http_server.h"
#include "json/utf8.h"
#include "platform/mime_types.h"
#include "platform/percent_encoding.h"

namespace tx::share {

namespace {

// Counted on the path as received, before decoding, so "%41" uses three bytes of it.
constexpr std::size_t kMaxSharePath = 8192;

// Whatever is not listed falls back to 'none', scripts included, and the sandbox grants neither
// scripts nor forms. A page that needs either must replace this header through set_header.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; media-src 'self'; img-src 'self'; style-src 'unsafe-inline'; "
    "frame-ancestors 'none'; sandbox allow-downloads allow-same-origin";

// Setting bit 0x20 folds ASCII letters: "A" (0x41) becomes 0x61, the same as "a", while "-" (0x2D)
// already has the bit. The four-iterator std::equal also compares lengths, so a prefix does not
// match.
bool header_name_equals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes each "%XX"; false for a "%" not followed by two hex digits.
bool percent_decode(std::string_view piece, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] != '%') {
      out.push_back(piece[i]);
      continue;
    }
    // Both digits must lie inside the piece: "%4" has size 2, and 0 + 2 >= 2 refuses it before
    // anything is read past the end.
    if (i + 2 >= piece.size()) return false;
    const int high = hex_value(piece[i + 1]);
    const int low = hex_value(piece[i + 2]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<char>(high * 16 + low));
    // The loop's own step passes the third character. Decoded output is not scanned again, so
    // "%2541" becomes "%41" and stays so.
    i += 2;
  }
  return true;
}

// Unsigned decimal with an optional leading "+"; no other character, no overflow.
bool parse_range_number(std::string_view text, std::uint64_t& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  // A value above 64 bits, such as 18446744073709551616, makes from_chars report an error instead
  // of wrapping.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

http::Response hardened_response(int status) { return hardened_text_response(status, {}); }

http::Response hardened_text_response(int status, std::string body) {
  http::Response response;
  response.status = status;
  // With nosniff a browser is told not to guess a type, and none is set here, so a caller sending
  // a body should add Content-Type.
  response.headers = {
      {"Cache-Control", "no-store"},
      {"x-content-type-options", "nosniff"},
      {"referrer-policy", "no-referrer"},
      {"content-security-policy", std::string(kContentSecurityPolicy)},
  };
  response.body = std::move(body);
  return response;
}

// Only the first match is replaced, and it keeps its place and the spelling of its name.
void set_header(http::Response& response, std::string_view name, std::string value) {
  for (auto& [key, existing] : response.headers) {
    if (header_name_equals(key, name)) {
      existing = std::move(value);
      return;
    }
  }
  response.headers.emplace_back(std::string(name), std::move(value));
}

std::string share_percent_encode(std::string_view text) { return platform::percent_encode_unreserved(text); }

bool has_control_character(std::string_view text) {
  // C0 and DEL as bytes; C1 (U+0080-U+009F) as "\xC2\x80"-"\xC2\x9F".
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool is_valid_share_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Windows drops trailing spaces and dots, so "a.txt." could there mean "a.txt".
  if (name.back() == ' ' || name.back() == '.') return false;
  if (has_control_character(name)) return false;
  // The slash matters here although paths are already split: "a%2Fb" arrives as one piece and
  // decodes to "a/b", which must not pass as a name.
  if (name.find_first_of("\\/:*?\"<>|") != std::string_view::npos) return false;
  // Windows reserves device names even with an extension, so the stem ends at the first dot:
  // "nul.tar.gz" gives "NUL". "COM10" passes because its stem has five characters.
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return false;
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
      stem[3] <= '9')
    return false;
  return true;
}

std::variant<std::vector<std::string>, PathStatus> split_share_path(std::string_view path) {
  if (path.size() > kMaxSharePath) return PathStatus{414};
  std::vector<std::string> segments;
  std::string decoded;
  std::size_t start = 0;
  while (start <= path.size()) {
    // Without a further slash, npos is clamped to the path's size; start then becomes size + 1 and
    // ends the loop after the last piece.
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view piece = path.substr(start, slash - start);
    start = slash + 1;
    // Leading, trailing and doubled slashes vanish: "/a//b/" gives "a" and "b", and "/" gives an
    // empty list, which is not an error.
    if (piece.empty()) continue;
    if (!percent_decode(piece, decoded) || !json::is_valid_utf8(decoded) || !is_valid_share_name(decoded))
      return PathStatus{400};
    segments.push_back(decoded);
  }
  return segments;
}

RangeRequest parse_byte_range(const std::string* header, std::uint64_t size) {
  if (header == nullptr) return NoRange{};
  const std::string_view text = *header;
  // An empty file has no byte to serve, and refusing it here also keeps size - 1 below from
  // wrapping around.
  if (size == 0 || text.size() < 6 || !text.starts_with("bytes=")) return InvalidRange{};
  const std::string_view rest = text.substr(6);
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return InvalidRange{};
  const std::string_view first_text = rest.substr(0, dash);
  // Several ranges are refused as a whole: "bytes=0-1,5-6" leaves "1,5-6" here, which is not a
  // number.
  const std::string_view last_text = rest.substr(dash + 1);
  std::uint64_t last_number = 0;
  const bool has_last = !last_text.empty();
  if (has_last && !parse_range_number(last_text, last_number)) return InvalidRange{};
  if (!first_text.empty()) {
    std::uint64_t first = 0;
    if (!parse_range_number(first_text, first)) return InvalidRange{};
    // An end past the file is cut to its last byte: with size 1000, "bytes=500-4000" and
    // "bytes=500-" both give 500 to 999. A start of 1000 is refused.
    const std::uint64_t last = has_last ? std::min(last_number, size - 1) : size - 1;
    if (first >= size || last < first) return InvalidRange{};
    return ByteRange{first, last};
  }
  if (!has_last || last_number == 0) return InvalidRange{};
  // Without a first number the other one counts bytes from the end: with size 1000, "bytes=-200"
  // gives 800 to 999, and "bytes=-4000" gives the whole file.
  return ByteRange{last_number >= size ? 0 : size - last_number, size - 1};
}

void append_escaped_html(std::string& out, std::string_view text) {
  // Runs without a special character are copied whole.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view replacement;
    switch (text[i]) {
      case '&': replacement = "&amp;"; break;
      case '<': replacement = "&lt;"; break;
      case '>': replacement = "&gt;"; break;
      case '"': replacement = "&quot;"; break;
      case '\'': replacement = "&#39;"; break;
      // The continue belongs to the for loop, so an ordinary character only lengthens the pending
      // run. For "a<b", the "<" flushes "a", and "b" is appended after the loop.
      default: continue;
    }
    out.append(text.data() + run, i - run);
    out.append(replacement);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  append_escaped_html(out, text);
  return out;
}

std::string_view content_type_for_path(std::string_view name) { return platform::mime_type_for_path(name); }

std::string_view top_level_type(std::string_view mime) { return mime.substr(0, mime.find('/')); }

bool is_media_file(std::string_view name) {
  const std::string_view kind = top_level_type(content_type_for_path(name));
  if (kind == "audio" || kind == "video" || kind == "image") return true;
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
  const std::string_view final_component = name.substr(name.rfind('/') + 1);
  const std::size_t dot = final_component.rfind('.');
  // A leading dot marks a hidden name, not an extension, so ".srt" is no subtitle while
  // "film.en.SRT" is one.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string extension(final_component.substr(dot + 1));
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return extension == "srt" || extension == "ass" || extension == "ssa" || extension == "vtt";
}

bool is_visible_header_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative; the cast makes the range test
    // see their real value. Empty text passes.
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

}  // namespace tx::share
