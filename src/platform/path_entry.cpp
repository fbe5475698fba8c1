/*
 * Helpers for looking at a path entry without being misled by a trailing slash or a cut link
 * target.
 */
#include "platform/path_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tx::platform {

std::string without_trailing_separators(std::string_view path) {
  std::string result(path);
  // Loops because removing one ending can expose another: "a/./" becomes "a/.", then "a".
  for (;;) {
    if (result.size() > 1 && result.back() == '/') {
      result.pop_back();
    } else if (result.size() > 2 && result.ends_with("/.")) {
      result.resize(result.size() - 2);
    } else {
      return result;
    }
  }
}

Result<std::string> read_link_target(int directory_fd, const char* name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = ::readlinkat(directory_fd, name, target.data(), target.size());
    if (length < 0) return fail_errno(errno);
    // readlinkat cuts a long target without an error, so a completely filled buffer may be
    // incomplete and is doubled and read again.
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

bool link_names_directory(const std::string& path) {
  struct stat followed {};
  return ::stat(path.c_str(), &followed) == 0 && S_ISDIR(followed.st_mode);
}

}  // namespace tx::platform
