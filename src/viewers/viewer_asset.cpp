/*
 * Turns a window's request for a local file into a status, headers and a body. The path is
 * decoded, checked for admission and then opened; size and bytes come from that one descriptor, so
 * a rename after the open cannot switch files midway. A 403 or 404 is a bare status, while 405 and
 * 416 keep the common headers. The body is either built in memory or left in the open file, which
 * then moves into the response with an offset and a length.
 */
#include "viewers/viewer_asset.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "json/utf8.h"
#include "platform/mime_types.h"
#include "platform/secure_random.h"
#include "viewers/viewer_texts.h"

namespace tx::viewers {
namespace {

// For an asset shown as a document: images only from data: URLs, inline styles, and no scripts or
// other loads.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; img-src data:; style-src 'unsafe-inline'; sandbox";

// Also used after headers were gathered, when a read fails; those headers are dropped.
AssetResponse bare(int status) { return AssetResponse{.status = status}; }

bool ascii_equal_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// The first match wins. The pointer leads into `headers` and is valid only while that list is
// unchanged.
const std::string* header_value(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (ascii_equal_folded(key, name)) return &value;
  }
  return nullptr;
}

// Tab and the visible ASCII characters, space included.
bool is_visible_ascii(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // The unsigned conversion makes bytes from 0x80 up fail too. CR and LF are refused, so an
    // echoed Origin cannot start another header line.
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// ASCII digits, optionally after one "+", fitting 64 unsigned bits.
std::optional<std::uint64_t> range_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Refuses a second "+", a minus sign and inner blanks. A number above 18446744073709551615
  // passes here but fails in `from_chars`.
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Admission: the main window reads any item that resolves; a viewer what its
// registration admits. The registrations' lock is released on return.
bool admitted(ViewerSecurity& security, std::string_view window, const std::string& path) {
  if (window == kMainWindowLabel) return canonicalize_viewer_path(path).has_value();
  return security.with_resources([&](ViewerResources& resources) {
    // A window without a registration is admitted nothing.
    const auto found = resources.find(std::string(window));
    return found != resources.end() && is_viewer_path_allowed(found->second, path, false);
  });
}

}  // namespace

// One bad piece refuses the whole header. For a size of 1000, "bytes=0-99,-100" gives 0-99 and
// 900-999.
std::optional<std::vector<ByteRange>> parse_byte_ranges(std::string_view value, std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  // An empty file has no byte to name, and `size - 1` below would wrap around.
  if (size == 0 || !value.starts_with(kUnit)) return std::nullopt;
  std::string_view rest = value.substr(kUnit.size());
  std::vector<ByteRange> ranges;
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view piece = trimmed(rest.substr(0, comma));
    if (ranges.size() >= kMaxRanges) return std::nullopt;
    const auto dash = piece.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view before = piece.substr(0, dash);
    const std::string_view after = piece.substr(dash + 1);
    ByteRange range;
    // A suffix, "-N", means the last N bytes. "-5000" of 1000 bytes is the whole file, 0-999; "-0"
    // is refused.
    if (before.empty()) {
      const auto suffix = range_number(after);
      if (!suffix || *suffix == 0) return std::nullopt;
      range.start = *suffix > size ? 0 : size - *suffix;
      range.end = size - 1;
    } else {
      const auto start = range_number(before);
      if (!start) return std::nullopt;
      range.start = *start;
      if (after.empty()) {
        range.end = size - 1;
      } else {
        const auto end = range_number(after);
        if (!end) return std::nullopt;
        // An end past the file is clipped: 500-4000 of 1000 bytes becomes 500-999.
        range.end = std::min(*end, size - 1);
      }
      // Refuses a start at or past the end of the file and a reversed range such as 9-3.
      if (range.start >= size || range.end < range.start) return std::nullopt;
    }
    // Keeps the first MiB of a longer range: "0-" on a 3 MiB file becomes 0-1048575, and
    // Content-Range tells the client what it got.
    range.end = std::min(range.end, range.start + (kMaxRangeBytes - 1));
    ranges.push_back(range);
    if (comma == std::string_view::npos) break;
    // After a trailing comma the next piece is empty, has no dash and refuses the header.
    rest.remove_prefix(comma + 1);
  }
  return ranges;
}

// Slashes are removed before decoding, so an absolute path needs its first one encoded:
// "/%2Ftmp%2Fa" gives "/tmp/a", but "//tmp/a" gives "tmp/a".
std::optional<std::string> asset_file_path(std::string_view url_path) {
  while (!url_path.empty() && url_path.front() == '/') url_path.remove_prefix(1);
  std::string decoded = percent_decode(url_path);
  if (!json::is_valid_utf8(decoded)) return std::nullopt;
  return decoded;
}

AssetResponse serve_viewer_asset(ViewerSecurity& security, std::string_view window,
                                 const AssetRequest& request, std::string_view app_origin,
                                 RangeDelivery delivery) {
  const auto path = asset_file_path(request.path);
  if (!path) return bare(404);
  // Checked before the open, so a viewer gets the same 403 for a path outside its registration
  // whether or not a file is there.
  if (!admitted(security, window, *path)) return bare(403);

  // Non-blocking, so a FIFO or a device named by the path never holds the
  // handler; only regular files are served.
  platform::FileHandle file(::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) return bare(404);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return bare(404);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const std::string mime(platform::mime_type_for_path(*path));

  AssetResponse response;
  const std::string* origin = header_value(request.headers, "Origin");
  // Content-Type has to stay first: the multipart answer below rewrites `headers.front()`.
  response.headers = {
      {"Content-Type", mime},
      {"Access-Control-Allow-Origin",
       origin != nullptr && is_visible_ascii(*origin) ? *origin : std::string(app_origin)},
      {"X-Content-Type-Options", "nosniff"},
      {"Accept-Ranges", "bytes"},
      {"Cache-Control", "no-store"},
      {"Content-Security-Policy", std::string(kContentSecurityPolicy)},
  };
  if (request.method != "GET" && request.method != "HEAD") {
    response.status = 405;
    return response;
  }
  // Range is ignored here; the length is that of the whole file.
  if (request.method == "HEAD") {
    response.headers.emplace_back("Content-Length", std::to_string(size));
    return response;
  }
  const std::string* range_header = header_value(request.headers, "Range");
  if (range_header == nullptr) {
    // Exactly 16 MiB is still read into memory; one byte more is streamed.
    if (size > kLargestBufferedBody) {
      response.headers.emplace_back("Content-Length", std::to_string(size));
      response.file_body = AssetFileBody{std::move(file), 0, size};
      return response;
    }
    auto bytes = platform::read_at(file.get(), 0, size);
    if (!bytes) return bare(404);
    // Taken from the bytes read rather than from `size`, so it always agrees with the body.
    response.headers.emplace_back("Content-Length", std::to_string(bytes->size()));
    response.body = std::move(*bytes);
    return response;
  }

  const auto ranges = is_visible_ascii(*range_header) ? parse_byte_ranges(*range_header, size)
                                                      : std::nullopt;
  if (!ranges) {
    response.status = 416;
    response.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
    return response;
  }
  response.status = 206;
  // Without this, a page of another origin could not read Content-Range from script.
  response.headers.emplace_back("Access-Control-Expose-Headers", "content-range");
  if (ranges->size() == 1) {
    const ByteRange& range = ranges->front();
    // `end` is inclusive: 0-99 is 100 bytes.
    const std::uint64_t length = range.end - range.start + 1;
    response.headers.emplace_back("Content-Range",
                                  fmt::format("bytes {}-{}/{}", range.start, range.end, size));
    if (delivery == RangeDelivery::FromFile && length >= kSmallestStreamedRange) {
      // A player seeking through a film asks for one large range after
      // another: each goes from the file to the socket, never through a
      // buffer of ours.
      response.headers.emplace_back("Content-Length", std::to_string(length));
      response.file_body = AssetFileBody{std::move(file), range.start, length};
      return response;
    }
    auto bytes = platform::read_at(file.get(), range.start, length);
    if (!bytes) return bare(404);
    response.body = std::move(*bytes);
  } else {
    // Random, so that file content is very unlikely to contain the boundary and end a part early.
    const std::string boundary = fmt::format("tx-asset-{:x}", platform::secure_random_u64());
    response.headers.front().second = "multipart/byteranges; boundary=" + boundary;
    for (const ByteRange& range : *ranges) {
      // At most 16 parts of at most 1 MiB each, which bounds the body held in memory.
      auto bytes = platform::read_at(file.get(), range.start, range.end - range.start + 1);
      if (!bytes) return bare(404);
      fmt::format_to(std::back_inserter(response.body),
                     "--{}\r\nContent-Type: {}\r\nContent-Range: bytes {}-{}/{}\r\n\r\n", boundary,
                     mime, range.start, range.end, size);
      response.body += *bytes;
      response.body += "\r\n";
    }
    fmt::format_to(std::back_inserter(response.body), "--{}--\r\n", boundary);
  }
  // Reached only by bodies built in memory; the branches that hand over the file set their own
  // length.
  response.headers.emplace_back("Content-Length", std::to_string(response.body.size()));
  return response;
}

}  // namespace tx::viewers
