#include "config/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/durable_write.h"

namespace tx::config {
namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> last_os_error() {
  return std::unexpected(platform::os_error_text(errno));
}

fs::path folder_of(const fs::path& path) {
  fs::path folder = path.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

std::expected<void, std::string> sync_folder(const fs::path& folder) {
  FileHandle dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return last_os_error();
  if (::fsync(dir.get()) != 0) return last_os_error();
  return dir.close();
}

}  // namespace

std::expected<void, std::string> write_file_synced(const fs::path& path, std::string_view bytes) {
  FileHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kStoreFileMode));
  if (!file.valid()) return last_os_error();
  if (auto error = platform::write_all(file.get(), bytes)) {
    return std::unexpected(platform::os_error_text(error));
  }
  if (::fsync(file.get()) != 0) return last_os_error();
  return file.close();
}

std::expected<void, std::string> replace_file_atomically(const fs::path& source,
                                                         const fs::path& destination) {
  if (::rename(source.c_str(), destination.c_str()) != 0) return last_os_error();
  const fs::path destination_folder = folder_of(destination);
  if (auto synced = sync_folder(destination_folder); !synced) return synced;
  // A move between folders also changed the source's folder.
  const fs::path source_folder = folder_of(source);
  if (source_folder != destination_folder) return sync_folder(source_folder);
  return {};
}

std::expected<void, std::string> create_private_directories(const fs::path& path) {
  fs::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), kStoreFolderMode) == 0) continue;
    const int error = errno;
    // An existing folder (the root included) is fine whatever mkdir said about it.
    struct stat info {};
    if (::stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    return std::unexpected(platform::os_error_text(error == EEXIST ? ENOTDIR : error));
  }
  return {};
}

}  // namespace tx::config
