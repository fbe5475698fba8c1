// The "asset" scheme: the bytes of local files for the interface's windows.
// The URL path carries the percent-encoded file path; the main window may
// read any existing local file, a viewer window only what its registration
// admits. GET and HEAD, single and multiple byte ranges (each at most 1 MiB,
// at most 16), and fixed protective headers. Refusals are bare statuses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/file_handle.h"
#include "viewers/viewer_security.h"

namespace tx::viewers {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct AssetRequest {
  std::string method;
  std::string path;  // the URL's path, still percent-encoded, query left out
  HeaderList headers;
};

// A body read from an open file while it is sent, for a whole file too large
// to build in memory.
struct AssetFileBody {
  platform::FileHandle file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct AssetResponse {
  int status = 200;
  HeaderList headers;  // in the order they are sent; Content-Type first when present
  std::string body;
  std::optional<AssetFileBody> file_body;  // sent in place of body when present
};

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

inline constexpr std::uint64_t kMaxRangeBytes = 1'048'576;
inline constexpr std::size_t kMaxRanges = 16;
// A whole file above this is streamed from the open file instead of read first.
inline constexpr std::uint64_t kLargestBufferedBody = 16 * 1'048'576;
// How a single large range reaches the caller. The web view's scheme handler
// takes a response built in memory; a server writing to a socket can send
// the range from the open file instead (`file_body`), never copying it.
enum class RangeDelivery { InMemory, FromFile };
// With RangeDelivery::FromFile, a single range from this size up.
inline constexpr std::uint64_t kSmallestStreamedRange = 65'536;

// The ranges of a Range header value over a file of `size` bytes, or nothing
// when the header is unsatisfiable (there is no partial acceptance).
std::optional<std::vector<ByteRange>> parse_byte_ranges(std::string_view value, std::uint64_t size);


// The file path an asset URL path names: leading "/" removed, then
// percent-decoded; nothing when the result is not UTF-8.
std::optional<std::string> asset_file_path(std::string_view url_path);

// Answers one request of `window`. `app_origin` is the origin of the
// interface's pages, the Access-Control-Allow-Origin when a request has no
// usable Origin.
AssetResponse serve_viewer_asset(ViewerSecurity& security, std::string_view window,
                                 const AssetRequest& request, std::string_view app_origin,
                                 RangeDelivery delivery = RangeDelivery::InMemory);

}  // namespace tx::viewers
