// Durable file primitives of the configuration stores, also used by archive
// publication and plugin installation: a file is flushed before it replaces
// another, and a replacement returns only once the folder entry is on disk.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace tx::config {

// Owns one open file descriptor.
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
  // Closes and reports the error close() can carry (delayed write failures).
  std::expected<void, std::string> close();

 private:
  int fd_ = -1;
};

// Files the stores create are private to the user.
inline constexpr unsigned kStoreFileMode = 0600;
inline constexpr unsigned kStoreFolderMode = 0700;

// Creates or truncates path (mode 0600 when created), writes every byte,
// flushes the data to disk and closes it. Errors are the system's text.
std::expected<void, std::string> write_file_synced(const std::filesystem::path& path,
                                                   std::string_view bytes);

// Renames source over destination (replacing it if present) and flushes the
// folders involved, so the move has reached the disk when this returns.
// Errors read "{system message} (os error {code})".
std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& source,
                                                         const std::filesystem::path& destination);

// Creates path and every missing ancestor, each new folder with mode 0700.
std::expected<void, std::string> create_private_directories(const std::filesystem::path& path);

}  // namespace tx::config
