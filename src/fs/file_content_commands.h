// Commands that read, write and probe file contents: whole files as bytes or
// text, byte ranges, sizes, whole-file writes and existence.
#pragma once

#include <string>

#include "core/call.h"
#include "core/runtime.h"

namespace tx::fs {

// True when the path's metadata can be read, links followed: a link to a
// missing target does not exist. Location prefixes get no routing here.
bool path_exists(const std::string& path);

core::Task<void> handle_path_exists(core::Call call);
core::Task<void> handle_read_binary_file(core::Call call);
core::Task<void> handle_read_text_file(core::Call call);
core::Task<void> handle_read_bytes_chunk(core::Call call);
// `read_file_chunk`: {path, offset, length, password?} -> the range as text.
core::Task<void> handle_read_file_chunk(core::Call call);
core::Task<void> handle_get_file_size(core::Call call);
core::Task<void> handle_write_binary_file(core::Call call);

}  // namespace tx::fs
