#include "platform/private_temp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/config_dir.h"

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

namespace {

// Makes the last component with mode 0700 (its parents as ordinary folders)
// and insists that what is there now is private: a name taken beforehand by
// a link or by someone else's folder is refused, never followed.
Result<fs::path> make_private_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0) {
    if (errno == ENOENT) {
      std::error_code error;
      fs::create_directories(folder.parent_path(), error);
      if (error) return fail_errno(error.value(), folder.parent_path().string());
      if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail_errno(errno, folder.string());
    } else if (errno != EEXIST) {
      return fail_errno(errno, folder.string());
    }
  }
  TX_TRY(check_private_folder(folder));
  return folder;
}

}  // namespace

Result<fs::path> private_cache_folder() {
  // An empty default comes back unchanged unless the portable marker is there.
  const fs::path portable_config = detect_portable_mode({}, current_executable_path());
  if (!portable_config.empty()) return make_private_folder(portable_config.parent_path() / "cache");
  return make_private_folder(TX_TRY(user_cache_home()) / kAppFolderName);
}

Result<fs::path> private_cache_subfolder(std::string_view name) {
  return make_private_folder(TX_TRY(private_cache_folder()) / name);
}

std::optional<fs::path> existing_private_temp_folder() {
  fs::path folder = private_temp_path();
  if (!check_private_folder(folder)) return std::nullopt;
  return folder;
}

}  // namespace tx::platform
