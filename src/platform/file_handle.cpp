#include "platform/file_handle.h"

#include <unistd.h>

#include <cerrno>

#include "platform/durable_write.h"

namespace tx::platform {

void FileHandle::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::error_code FileHandle::close_with_code() {
  const int fd = std::exchange(fd_, -1);
  // EINTR leaves the descriptor closed on Linux; it is no write failure.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return {errno, std::generic_category()};
  return {};
}

std::expected<void, std::string> FileHandle::close() {
  if (auto error = close_with_code()) return std::unexpected(os_error_text(error));
  return {};
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace tx::platform
