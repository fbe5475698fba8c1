/*
 * Unlinks the path and folds a failure into the returned text; a file already missing counts as
 * one, since ENOENT gets no exception.
 */
#include "platform/temporary_export.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"

namespace tx::platform {

std::string remove_temporary_export(const std::filesystem::path& path, std::string message) {
  if (::unlink(path.c_str()) == 0) return message;
  return fmt::format("{}. Temporary export cleanup failed at {}: {}", message, path.string(), os_error_text(errno));
}

}  // namespace tx::platform
