// Opening files for metadata, thumbnails and probing so that reading them can
// never start a cloud download, and refusing anything that is not a plain
// file: a FIFO must never block a reader, a device never feed one forever.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file_handle.h"

namespace tx::media {

inline constexpr std::string_view kContentNotLocal = "Content is not locally available";
inline constexpr std::string_view kContentNotAFile = "Content source is not a file";

// A read-only handle on the regular file `path` names (links followed),
// blocking reads once open. Errors: the system's text, kContentNotAFile for
// a folder or special file, kContentNotLocal when the cloud test refuses.
Result<platform::FileHandle> open_local_file_without_recall(std::string_view path);

// The whole content through the same open; no size limit.
Result<std::string> read_local_file_without_recall(std::string_view path);

}  // namespace tx::media
