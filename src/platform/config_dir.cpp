/*
 * Works out per-user folder paths from environment variables, with the home folder as fallback. A
 * relative or empty variable counts as unset, because they are all read through absolute_env_path.
 * For the configuration folder an override wins outright; otherwise the default is computed first,
 * and a marker beside the executable may replace it. No folder is created here and no result is
 * kept between calls.
 */
#include "platform/config_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tx::platform {
namespace fs = std::filesystem;

namespace {

// An XDG base variable counts only when it holds an absolute path.
std::optional<fs::path> absolute_env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> home_dir() {
  if (auto home = absolute_env_path("HOME")) return home;
  // The password database answers when HOME is not set (services, sudo -i).
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr &&
                                                entry->pw_dir[0] == '/') {
    // Copied into a path at once, since a later getpwuid may overwrite the entry.
    return fs::path(entry->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

Result<fs::path> default_user_config_dir() {
  if (auto base = absolute_env_path("XDG_CONFIG_HOME")) return *base / kAppFolderName;
  if (auto home = home_dir()) return *home / ".config" / kAppFolderName;
  return fail_text(ErrorKind::NotFound, "unknown path");
}

Result<fs::path> user_data_home() {
  if (auto base = absolute_env_path("XDG_DATA_HOME")) return *base;
  if (auto home = home_dir()) return *home / ".local" / "share";
  return fail_text(ErrorKind::NotFound, "unknown path");
}

Result<fs::path> user_cache_home() {
  if (auto base = absolute_env_path("XDG_CACHE_HOME")) return *base;
  if (auto home = home_dir()) return *home / ".cache";
  return fail_text(ErrorKind::NotFound, "unknown path");
}

Result<fs::path> default_user_data_dir() { return TX_TRY(user_data_home()) / kAppFolderName; }

// With TMPDIR=/var/tmp and effective user 1000 this gives /var/tmp/tarvex-1000; a relative TMPDIR
// falls back to /tmp.
fs::path private_temp_dir() {
  const auto base = absolute_env_path("TMPDIR");
  return base.value_or(fs::path("/tmp")) / ("tarvex-" + std::to_string(::geteuid()));
}

fs::path detect_portable_mode(const fs::path& default_dir,
                              const std::optional<fs::path>& executable) {
  if (!executable || !executable->has_parent_path()) return default_dir;
  const fs::path folder = executable->parent_path();
  struct stat info {};
  // Any stat failure, a denied search as much as a missing marker, keeps the default.
  if (::stat((folder / kPortableMarkerName).c_str(), &info) != 0) return default_dir;
  return folder / "config";
}

std::optional<fs::path> current_executable_path() {
  std::error_code error;
  // The error_code overload reports failure without throwing; resolve_app_config_dir then passes
  // no executable on and gets the default folder.
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path;
}

Result<fs::path> resolve_app_config_dir(const ConfigDirOptions& options) {
  if (options.override_dir) return *options.override_dir;
  const fs::path default_dir = TX_TRY(default_user_config_dir());
  auto executable = options.executable_path ? options.executable_path : current_executable_path();
  return detect_portable_mode(default_dir, executable);
}

}  // namespace tx::platform
