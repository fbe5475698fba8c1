#include "fs/thumbnailer_sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string_view>

#include "platform/child_process.h"

namespace tx::fs {
namespace stdfs = std::filesystem;

namespace {

// The merged-/usr links are bound as folders, which serves as well.
constexpr std::array<std::string_view, 9> kSandboxSystemFolders = {"/usr", "/etc",   "/opt",   "/bin",  "/sbin",
                                                                   "/lib", "/lib32", "/lib64", "/libx32"};

bool sandbox_path_within(const stdfs::path& path, const stdfs::path& folder) {
  return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first == folder.end();
}

bool within_sandbox_system_folders(const stdfs::path& path) {
  return std::ranges::any_of(kSandboxSystemFolders,
                             [&](std::string_view folder) { return sandbox_path_within(path, folder); });
}

// A folder from the environment that gets an empty private folder in its
// place; one that would cover a system folder (HOME=/ for a service user)
// is left out, as the system folders are mounted anyway.
std::optional<stdfs::path> sandbox_private_folder_from(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value != '/') return std::nullopt;
  const stdfs::path folder = stdfs::path(value).lexically_normal();
  const bool covers_system = std::ranges::any_of(kSandboxSystemFolders, [&](std::string_view system) {
    return sandbox_path_within(stdfs::path(system), folder);
  });
  if (covers_system) return std::nullopt;
  return folder;
}

bool is_plain_sandbox_file(const stdfs::path& path) {
  struct ::stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Where the program the sandbox starts is, when it lies outside the system
// folders (a script in the user's bin folder): it is then mounted alone.
std::optional<stdfs::path> program_outside_system(const std::string& program) {
  std::optional<stdfs::path> found;
  if (program.find('/') != std::string::npos) {
    if (program.front() == '/' && is_plain_sandbox_file(program)) found = stdfs::path(program).lexically_normal();
  } else {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string folder; !found && std::getline(folders, folder, ':');) {
      const stdfs::path candidate = stdfs::path(folder) / program;
      if (!folder.empty() && folder.front() == '/' && ::access(candidate.c_str(), X_OK) == 0 &&
          is_plain_sandbox_file(candidate))
        found = candidate.lexically_normal();
    }
  }
  if (!found || within_sandbox_system_folders(*found)) return std::nullopt;
  return found;
}

}  // namespace

std::vector<std::string> thumbnailer_sandbox_arguments(const ThumbnailerSandboxPaths& paths) {
  std::vector<std::string> args;
  for (const std::string_view folder : kSandboxSystemFolders)
    args.insert(args.end(), {"--ro-bind-try", std::string(folder), std::string(folder)});
  args.insert(args.end(), {"--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp", "--tmpfs", "/run"});
  for (const char* variable : {"HOME", "XDG_RUNTIME_DIR"})
    if (const auto folder = sandbox_private_folder_from(variable)) args.insert(args.end(), {"--tmpfs", folder->string()});
  // After the private folders, which may hold them.
  if (const auto program = program_outside_system(paths.program))
    args.insert(args.end(), {"--ro-bind", program->string(), program->string()});
  args.insert(args.end(), {"--ro-bind-fd", std::to_string(platform::kPassedDescriptor), paths.input});
  args.insert(args.end(), {"--bind", paths.output_folder, paths.output_folder, "--chdir", paths.output_folder});
  args.insert(args.end(), {"--unsetenv", "DBUS_SESSION_BUS_ADDRESS", "--unsetenv", "DBUS_SYSTEM_BUS_ADDRESS"});
  args.insert(args.end(), {"--unshare-all", "--die-with-parent", "--new-session", "--"});
  return args;
}

}  // namespace tx::fs
