/*
 * Closes owned descriptors and moves whole buffers through raw ones, looping because one system
 * call may transfer less than asked. An interrupted read or write is repeated, and any other
 * failure returns its errno and drops what was read so far.
 */
#include "platform/file_handle.h"

#include <unistd.h>

#include <array>
#include <cerrno>

namespace tx::platform {

void FileHandle::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<void> FileHandle::close() {
  // Cleared before the system call, so the destructor cannot close the same number again, even
  // after a failure.
  const int fd = std::exchange(fd_, -1);
  // EINTR leaves the descriptor closed on Linux; it is no write failure.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return fail_errno(errno);
  return {};
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    // A short write leaves the rest for the next round: 4 of 10 bytes written keeps 6.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Result<std::string> read_all(int fd) {
  std::string text;
  std::array<char, 16384> buffer;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got == 0) return text;
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

Result<std::string> read_at(int fd, std::uint64_t offset, std::size_t length) {
  std::string bytes(length, '\0');
  std::size_t filled = 0;
  while (filled < length) {
    const ssize_t got = ::pread(fd, bytes.data() + filled, length - filled, static_cast<off_t>(offset + filled));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail_errno(errno);
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  // Cuts the zero padding that was never filled when the file ended early.
  bytes.resize(filled);
  return bytes;
}

}  // namespace tx::platform
