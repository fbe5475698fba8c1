#include "config/update_install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "config/replace_file.h"

namespace tx::config {
namespace {

constexpr std::string_view kInstallFailed = "The update could not be installed: ";

std::string install_failure(std::string_view reason) {
  return std::string(kInstallFailed) + std::string(reason);
}

std::string os_failure(int code) {
  return install_failure(
      fmt::format("{} (os error {})", std::system_category().message(code), code));
}

// The temporary file until it has been renamed into place.
class TemporaryPath {
 public:
  explicit TemporaryPath(std::filesystem::path path) : path_(std::move(path)) {}
  ~TemporaryPath() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TemporaryPath(const TemporaryPath&) = delete;
  TemporaryPath& operator=(const TemporaryPath&) = delete;
  const std::filesystem::path& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

}  // namespace

std::optional<std::string> install_update_package(std::span<const std::uint8_t> package,
                                                  const std::filesystem::path& target) {
  std::error_code error;
  const auto installed = std::filesystem::canonical(target, error);
  if (error) return os_failure(error.value());
  struct stat installed_stat {};
  if (::stat(installed.c_str(), &installed_stat) != 0) return os_failure(errno);
  if (!S_ISREG(installed_stat.st_mode)) {
    return install_failure(installed.string() + " is not a file.");
  }

  // Beside the installed file, so the final rename stays on one file system.
  std::string pattern =
      installed.parent_path() / ("." + installed.filename().string() + ".update-XXXXXX");
  FileHandle file(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!file.valid()) return os_failure(errno);
  TemporaryPath temporary(pattern);

  // The set-id bits are not carried over: an update never gains privileges.
  const mode_t mode = installed_stat.st_mode & 0777;
  if (platform::write_all(file.get(), std::string_view(reinterpret_cast<const char*>(package.data()), package.size())) || ::fchmod(file.get(), mode) != 0 ||
      ::fsync(file.get()) != 0) {
    return os_failure(errno);
  }
  if (auto closed = file.close(); !closed) return install_failure(closed.error());

  // The old executable stays whole until the new one replaces it in one step.
  if (auto replaced = replace_file_atomically(temporary.path(), installed); !replaced) {
    return install_failure(replaced.error());
  }
  temporary.release();
  return std::nullopt;
}

}  // namespace tx::config
