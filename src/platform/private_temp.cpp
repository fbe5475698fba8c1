#include "platform/private_temp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

namespace tx::platform {

namespace fs = std::filesystem;

Result<void> check_private_folder(const fs::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return fail_errno(errno, folder.string());
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
    return fail_text(ErrorKind::Denied,
                     fmt::format("Temporary folder {} is not private to this user", folder.string()));
  return {};
}

namespace {

fs::path private_temp_path() {
  const char* temp = std::getenv("TMPDIR");
  const fs::path base = temp && *temp == '/' ? fs::path(temp) : fs::path("/tmp");
  return base / fmt::format("tarvex-{}", ::geteuid());
}

}  // namespace

Result<fs::path> private_temp_folder() {
  fs::path folder = private_temp_path();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail_errno(errno, folder.string());
  TX_TRY(check_private_folder(folder));
  return folder;
}

std::optional<fs::path> existing_private_temp_folder() {
  fs::path folder = private_temp_path();
  if (!check_private_folder(folder)) return std::nullopt;
  return folder;
}

}  // namespace tx::platform
