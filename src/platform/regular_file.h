// Opening a file a user named, for reading, only when it is a regular file.
// A FIFO, a device or a socket under the name is refused without a wait: the
// open does not block on a FIFO that has no writer, and nothing is read from
// a device that never ends (/dev/zero) or answers only when someone types.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "platform/file_handle.h"

namespace tx::platform {

// The text of the refusal where the system has no error of its own.
inline constexpr std::string_view kNotARegularFile = "Not a regular file";

enum class FinalLink : bool { Follow, Refuse };

struct RegularFile {
  FileHandle handle;
  // What fstat said of the handle when it was opened: the size a reader that
  // must end stops at, and the identity of what was opened.
  struct ::stat info {};
};

// Opens `path` read-only and non-blocking, then checks the handle: a folder
// fails with EISDIR, anything else that is not a regular file with
// kNotARegularFile (kind Invalid), both with the path. On a regular file the
// handle reads as a blocking one would. FinalLink::Refuse fails on a link in
// the last component with the system's ELOOP.
Result<RegularFile> open_regular_file_for_reading(const std::filesystem::path& path, FinalLink final_link);

// Whether a stat result describes something other than a regular file (or a
// folder, which callers refuse with the system's own error).
inline bool is_special_file(const struct ::stat& info) { return !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode); }

// The refusal of a special file, with its path.
Error not_a_regular_file(const std::filesystem::path& path);

}  // namespace tx::platform
