#include "config/replace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/durable_write.h"
#include "platform/os_error.h"

namespace tx::config {
namespace fs = std::filesystem;

namespace {

std::expected<void, std::string> as_text(Result<void> result) {
  if (!result) return std::unexpected(result.error().os_text());
  return {};
}

}  // namespace

std::expected<void, std::string> write_file_synced(const fs::path& path, std::string_view bytes) {
  if (platform::holds_nul(path.native())) return std::unexpected(platform::os_error_text(EINVAL));
  FileHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kStoreFileMode));
  if (!file.valid()) return std::unexpected(platform::os_error_text(errno));
  if (auto written = as_text(platform::write_all(file.get(), bytes)); !written) return written;
  if (::fsync(file.get()) != 0) return std::unexpected(platform::os_error_text(errno));
  return as_text(file.close());
}

std::expected<void, std::string> replace_file_atomically(const fs::path& source,
                                                         const fs::path& destination) {
  return as_text(platform::replace_file(source, destination));
}

std::expected<void, std::string> create_private_directories(const fs::path& path) {
  return as_text(platform::create_directories(path, kStoreFolderMode));
}

}  // namespace tx::config
