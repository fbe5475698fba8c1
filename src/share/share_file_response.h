// The answer for one shared file: whole or one byte range, as a download or
// for display, with the headers media renderers need when the share is also
// a media server. The body is sent from the file by the kernel at the
// client's pace, never loaded whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/http_server.h"
#include "platform/file_handle.h"

namespace tx::share {

// `range_header` none: no Range header (and always none for HEAD).
http::Response send_share_file(std::string_view name, platform::FileHandle file, bool head, bool download,
                               const std::optional<std::string>& range_header, bool media_share);

}  // namespace tx::share
