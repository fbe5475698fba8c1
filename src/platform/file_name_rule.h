// The one rule for a single file name that the application itself checks:
// what this file system could never store under one name. Everything else
// (length, reserved words, odd characters) is left to the file system call
// that follows.
#pragma once

#include <string_view>

namespace tx::platform {

// False for an empty name, "." or "..", and any name holding "/" or NUL;
// a backslash is an ordinary character here.
bool is_valid_file_name(std::string_view name);

}  // namespace tx::platform
