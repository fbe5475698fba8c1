// Reading one directory entry itself rather than what a final link names:
// the pieces every "inspect without following" step shares.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tx::platform {

// The path without trailing "/" and "/." steps, which would make the kernel
// follow a final link; "/" itself stays.
std::string without_trailing_separators(std::string_view path);

// The target stored in the link `name` names relative to `directory_fd`
// (AT_FDCWD, or a link opened with O_PATH | O_NOFOLLOW and the name ""),
// exactly as stored (relative or absolute), of any length.
Result<std::string> read_link_target(int directory_fd, const char* name);

// Whether a link leads to a folder; a dangling link does not.
bool link_names_directory(const std::string& path);

}  // namespace tx::platform
