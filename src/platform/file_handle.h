// Owns one open file descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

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
  // Gives the descriptor to a new owner (a library that closes it itself).
  int release() { return std::exchange(fd_, -1); }
  // Closes without looking at the result (reading, or giving up anyway).
  void reset();
  // Closes and reports the error close() can carry: delayed write failures
  // on network and quota-limited file systems.
  Result<void> close();

 private:
  int fd_ = -1;
};

// Writes every byte, retrying after interruptions; the first failing write's error.
Result<void> write_all(int fd, std::string_view bytes);

// Reads from the current position to the end, retrying after interruptions;
// the first failing read's error.
Result<std::string> read_all(int fd);

// Up to `length` bytes from `offset` (fewer only at the end of the file),
// without moving the file position; the first failing read's error.
Result<std::string> read_at(int fd, std::uint64_t offset, std::size_t length);

}  // namespace tx::platform
