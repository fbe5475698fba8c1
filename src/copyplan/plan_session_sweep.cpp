#include "copyplan/plan_session_sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "copyplan/plan_session.h"
#include "platform/file_handle.h"

namespace tx::copyplan {
namespace {

bool all_ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The owner's process id from a session name, when the name is one of ours:
// "tx-plan-v1-" and exactly three numbers joined by "-", the first an
// unsigned 32-bit number (a leading "+" allowed), the others digits.
std::optional<std::uint32_t> session_owner(std::string_view name) {
  if (!name.starts_with(kPlanSessionPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kPlanSessionPrefix.size());
  const std::size_t first = rest.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = rest.find('-', first + 1);
  if (second == std::string_view::npos || rest.find('-', second + 1) != std::string_view::npos)
    return std::nullopt;
  std::string_view pid_text = rest.substr(0, first);
  if (pid_text.starts_with('+')) pid_text.remove_prefix(1);
  if (!all_ascii_digits(pid_text) || !all_ascii_digits(rest.substr(first + 1, second - first - 1)) ||
      !all_ascii_digits(rest.substr(second + 1)))
    return std::nullopt;
  std::uint32_t pid = 0;
  const auto parsed = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (parsed.ec != std::errc() || parsed.ptr != pid_text.data() + pid_text.size()) return std::nullopt;
  return pid;
}

// The names in an open folder but "." and "..", read through a descriptor of
// their own so that the folder's stays usable; none when it cannot be listed.
std::optional<std::vector<std::string>> names_in_folder(int folder) {
  const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return std::nullopt;
  DIR* listing = ::fdopendir(listed);
  if (listing == nullptr) {
    ::close(listed);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* item = ::readdir(listing)) {
    const std::string_view name = item->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

// The session folder, opened, when it is a real folder whose only entry is a
// manifest that is neither a folder nor a link; with the manifest's facts.
struct SessionShape {
  platform::FileHandle folder;
  struct stat manifest {};
};

std::optional<SessionShape> open_single_manifest_session(int root, const char* name) {
  SessionShape shape{platform::FileHandle(
      ::openat(root, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))};
  if (!shape.folder.valid()) return std::nullopt;
  const auto names = names_in_folder(shape.folder.get());
  if (!names || names->size() != 1 || names->front() != kPlanManifestName) return std::nullopt;
  if (::fstatat(shape.folder.get(), kPlanManifestName.data(), &shape.manifest, AT_SYMLINK_NOFOLLOW) != 0)
    return std::nullopt;
  if (S_ISDIR(shape.manifest.st_mode) || S_ISLNK(shape.manifest.st_mode)) return std::nullopt;
  return shape;
}

bool is_a_day_old(const struct stat& manifest, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto written = system_clock::time_point(duration_cast<system_clock::duration>(
      seconds(manifest.st_mtim.tv_sec) + nanoseconds(manifest.st_mtim.tv_nsec)));
  return now - written >= kStalePlanSessionAge;
}

void remove_if_stale(int root, const char* name, std::chrono::system_clock::time_point now) {
  const auto owner = session_owner(name);
  if (!owner) return;
  auto shape = open_single_manifest_session(root, name);
  if (!shape || !is_a_day_old(shape->manifest, now)) return;
  if (*owner == static_cast<std::uint32_t>(::getpid()) || !plan_session_owner_is_gone(*owner)) return;
  // Looked at again just before removing: another sweep, or a late writer,
  // may have changed the folder meanwhile.
  shape = open_single_manifest_session(root, name);
  if (!shape) return;
  if (::unlinkat(shape->folder.get(), kPlanManifestName.data(), 0) != 0) return;
  ::unlinkat(root, name, AT_REMOVEDIR);
}

}  // namespace

bool plan_session_owner_is_gone(std::uint64_t pid) {
  if (pid == 0 || pid > static_cast<std::uint64_t>(INT_MAX)) return true;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

void remove_stale_plan_sessions(const std::filesystem::path& root,
                                std::chrono::system_clock::time_point now) {
  const int folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return;  // missing (the usual case), a link or not a folder
  const platform::FileHandle root_folder(folder);
  // Names first, removal after: removing while reading a listing may skip
  // or repeat entries.
  const auto names = names_in_folder(folder);
  if (!names) return;
  for (const std::string& name : *names)
    if (name.starts_with(kPlanSessionPrefix)) remove_if_stale(folder, name.c_str(), now);
}

}  // namespace tx::copyplan
