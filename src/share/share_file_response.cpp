/*
 * Builds the response for one opened file: the size comes from the descriptor, an optional Range
 * header narrows it, and the headers follow from the result. The handle is moved into the response
 * body, except for HEAD.
 */
#include "share/share_file_response.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "share/share_response.h"

namespace tx::share {

http::Response send_share_file(std::string_view name, platform::FileHandle file, bool head, bool download,
                               const std::optional<std::string>& range_header, bool media_share) {
  struct stat facts {};
  // The size is read from the open descriptor, so it belongs to the object that will be sent even
  // if the name now leads elsewhere.
  if (::fstat(file.get(), &facts) != 0) return hardened_response(404);
  const auto size = static_cast<std::uint64_t>(facts.st_size);

  std::optional<ByteRange> range;
  if (range_header) {
    const RangeRequest parsed = parse_byte_range(&*range_header, size);
    if (std::holds_alternative<InvalidRange>(parsed)) {
      http::Response refused = hardened_response(416);
      // The refusal still reports the full size, so the client can ask again with a range that
      // fits.
      refused.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
      return refused;
    }
    // When the parse yields neither an invalid nor a usable range, range stays empty and the whole
    // file goes out with 200.
    if (const auto* applied = std::get_if<ByteRange>(&parsed)) range = *applied;
  }
  // Both ends are inclusive: 100-199 is 199 - 100 + 1 = 100 bytes.
  const std::uint64_t length = range ? range->last - range->first + 1 : size;

  http::Response response = hardened_response(range ? 206 : 200);
  const std::string_view type = content_type_for_path(name);
  response.headers.emplace_back("Content-Type", std::string(type));
  response.headers.emplace_back("Content-Length", std::to_string(length));
  response.headers.emplace_back("Accept-Ranges", "bytes");
  if (media_share) {
    response.headers.emplace_back("contentfeatures.dlna.org",
                                  "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000");
    response.headers.emplace_back("transfermode.dlna.org", "Streaming");
  }
  const std::string_view top = top_level_type(type);
  // Types outside this list are sent as attachments even without a download request, so an HTML
  // file is not displayed as a page of the share.
  const bool inline_shown =
      !download && (top == "image" || top == "audio" || top == "video" || type == "application/pdf");
  response.headers.emplace_back(
      "Content-Disposition",
      fmt::format("{}; filename*=UTF-8''{}", inline_shown ? "inline" : "attachment", share_percent_encode(name)));
  if (range) response.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range->first, range->last, size));
  // HEAD reads nothing: the handle closes as this returns.
  if (!head) response.file_body = http::FileBody{std::move(file), range ? range->first : 0, length};
  return response;
}

}  // namespace tx::share
