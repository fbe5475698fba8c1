#include "platform/durable_write.h"
#include "platform/file_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace tx::platform {
namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Removes the temporary file unless it was renamed into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(fs::path path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!committed_) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const fs::path& path() const { return path_; }
  void commit() { committed_ = true; }

 private:
  fs::path path_;
  bool committed_ = false;
};

// Unique among threads and processes writing the same folder at once.
fs::path temporary_name_for(const fs::path& path) {
  static std::atomic<unsigned> counter{0};
  return path.parent_path() / fmt::format(".{}.{}.{}.tmp", path.filename().string(), ::getpid(),
                                          counter.fetch_add(1, std::memory_order_relaxed));
}

std::error_code sync_folder(const fs::path& folder) {
  FileHandle dir(::open(folder.empty() ? "." : folder.c_str(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return last_error();
  if (::fsync(dir.get()) != 0) return last_error();
  return dir.close_with_code();
}

}  // namespace

std::expected<void, std::error_code> write_file_durably(const fs::path& path,
                                                        std::string_view bytes, mode_t mode) {
  TemporaryFile temporary(temporary_name_for(path));
  FileHandle file(
      ::open(temporary.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!file.valid()) return std::unexpected(last_error());
  if (::fchmod(file.get(), mode) != 0) return std::unexpected(last_error());
  if (auto error = write_all(file.get(), bytes)) return std::unexpected(error);
  if (::fsync(file.get()) != 0) return std::unexpected(last_error());
  if (auto error = file.close_with_code()) return std::unexpected(error);
  if (::rename(temporary.path().c_str(), path.c_str()) != 0) return std::unexpected(last_error());
  temporary.commit();
  // The rename itself is durable only once the folder's entry is on disk.
  if (auto error = sync_folder(path.parent_path())) return std::unexpected(error);
  return {};
}

std::string os_error_text(const std::error_code& error) {
  return fmt::format("{} (os error {})", error.message(), error.value());
}

std::string os_error_text(int errno_value) {
  return os_error_text(std::error_code(errno_value, std::generic_category()));
}

}  // namespace tx::platform
