#include "config/update_install.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/durable_write.h"

namespace tx::config {
namespace {

constexpr std::string_view kInstallFailed = "The update could not be installed: ";

std::string install_failure(std::string_view reason) {
  return std::string(kInstallFailed) + std::string(reason);
}

// The whole install owns the wording, so the system's failure gets it here.
Error os_failure(Error error) {
  std::string text = install_failure(error.os_text());
  return std::move(error).with_fixed_text(std::move(text));
}

}  // namespace

Result<void> install_update_package(std::span<const std::uint8_t> package,
                                    const std::filesystem::path& target) {
  std::error_code error;
  const auto installed = std::filesystem::canonical(target, error);
  if (error) return fail(os_failure(Error::from_errno(error.value(), target.string())));
  struct stat installed_stat {};
  if (::stat(installed.c_str(), &installed_stat) != 0) {
    return fail(os_failure(Error::from_errno(errno, installed.string())));
  }
  if (!S_ISREG(installed_stat.st_mode)) {
    return fail_text(ErrorKind::Invalid, install_failure(installed.string() + " is not a file."));
  }

  // The set-id bits are not carried over: an update never gains privileges.
  // The old executable stays whole until the new one replaces it in one step.
  const mode_t mode = installed_stat.st_mode & 0777;
  const std::string_view bytes(reinterpret_cast<const char*>(package.data()), package.size());
  if (auto written = platform::write_file_durably(installed, bytes, mode); !written) {
    return fail(os_failure(std::move(written).error()));
  }
  return {};
}

}  // namespace tx::config
