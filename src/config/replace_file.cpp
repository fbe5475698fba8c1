/*
 * Supplies the stores' file modes to the platform layer's file operations, and carries out the
 * truncating, flushed write step by step.
 */
#include "config/replace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/durable_write.h"

namespace tx::config {
namespace fs = std::filesystem;

Result<void> write_file_synced(const fs::path& path, std::string_view bytes) {
  // The open call takes a C string, which would end at an embedded NUL and name a different file.
  if (platform::holds_nul(path.native())) return fail_errno(EINVAL, path.string());
  FileHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kStoreFileMode));
  if (!file.valid()) return fail_errno(errno, path.string());
  TX_TRY(platform::write_all(file.get(), bytes));
  if (::fsync(file.get()) != 0) return fail_errno(errno, path.string());
  // Closing explicitly lets a failure at close fail the write too.
  return file.close();
}

Result<void> replace_file_atomically(const fs::path& source, const fs::path& destination) {
  return platform::replace_file(source, destination);
}

Result<void> create_private_directories(const fs::path& path) {
  return platform::create_directories(path, kStoreFolderMode);
}

}  // namespace tx::config
