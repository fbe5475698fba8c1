// The panels' metadata commands. Paths are read as plain strings: a path
// holding NUL is answered by the body ("File does not exist", left out of a
// bulk reply, "generic"), as listings do.
#pragma once

#include "core/call.h"
#include "core/runtime.h"

namespace tx::media {

// `get_file_metadata`: {path} -> the file's fields with size and times.
core::Task<void> handle_get_file_metadata(core::Call call);
// `get_bulk_metadata`: {paths} -> each path with fields mapped to them.
core::Task<void> handle_get_bulk_metadata(core::Call call);
// `get_directory_content_type`: {path} -> "images", "videos", "audio", "code" or "generic".
core::Task<void> handle_get_directory_content_type(core::Call call);

}  // namespace tx::media
