// Replacing a whole file so that a crash or power loss at any moment leaves
// either the old content or the new one, never a torn mix.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tx::platform {

// Writes bytes to a temporary file in the same folder, flushes it, renames it
// over path and flushes the folder. The new file gets exactly `mode`, whatever
// the umask. On failure the temporary file is removed and path is untouched.
std::expected<void, std::error_code> write_file_durably(const std::filesystem::path& path,
                                                        std::string_view bytes, mode_t mode);

// The interface's form of an operating-system error: the system's message,
// then " (os error {code})".
std::string os_error_text(const std::error_code& error);
std::string os_error_text(int errno_value);

}  // namespace tx::platform
