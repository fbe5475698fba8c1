// Owns one open file descriptor.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tx::platform {

class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();
  // Closes and reports the error close() can carry (delayed write failures
  // on network and quota-limited file systems), as its system error text.
  std::expected<void, std::string> close();
  // The same, as an error code (empty on success).
  std::error_code close_with_code();

 private:
  int fd_ = -1;
};

// Writes every byte, retrying after interruptions; the error of the first
// failing write, or an empty code.
std::error_code write_all(int fd, std::string_view bytes);

}  // namespace tx::platform
