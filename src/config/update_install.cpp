#include "config/update_install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/durable_write.h"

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

  // The set-id bits are not carried over: an update never gains privileges.
  // The old executable stays whole until the new one replaces it in one step.
  const mode_t mode = installed_stat.st_mode & 0777;
  const std::string_view bytes(reinterpret_cast<const char*>(package.data()), package.size());
  if (auto written = platform::write_file_durably(installed, bytes, mode); !written)
    return os_failure(written.error().os_code());
  return std::nullopt;
}

}  // namespace tx::config
