#include "sync/sync_work_folders.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folder_walk.h"
#include "platform/item_file_system.h"

namespace tx::sync {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The owner's process id when the name is "{pid}-{ns}", both decimal.
std::optional<pid_t> folder_owner(std::string_view name) {
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view pid_text = name.substr(0, dash);
  if (!all_digits(pid_text) || !all_digits(name.substr(dash + 1))) return std::nullopt;
  long pid = 0;
  const auto parsed = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (parsed.ec != std::errc() || parsed.ptr != pid_text.data() + pid_text.size()) return std::nullopt;
  if (pid <= 0 || pid > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool process_is_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The names in a folder but "." and "..", read through a descriptor of
// their own; none when it cannot be listed.
std::optional<std::vector<std::string>> names_in(int folder) {
  platform::FolderWalk walk(platform::system_item_file_system(), /*follow_links=*/false);
  if (!walk.start(platform::FileHandle(::openat(folder, ".", kFolderFlags)))) return std::nullopt;
  std::vector<std::string> names;
  while (const auto item = walk.next()) names.emplace_back(item->name_view);
  if (walk.listing_error() != 0) return std::nullopt;
  return names;
}

void remove_if_stale(int root, const std::string& name) {
  const auto owner = folder_owner(name);
  if (!owner || *owner == ::getpid() || !process_is_gone(*owner)) return;
  const platform::FileHandle folder(::openat(root, name.c_str(), kFolderFlags));
  if (!folder.valid()) return;  // gone meanwhile, a link, or not a folder
  // A process that took the id since still holds the lock while it runs.
  if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) return;
  const auto names = names_in(folder.get());
  if (!names) return;
  // unlinkat without AT_REMOVEDIR removes a link itself and refuses a
  // folder, so nothing outside the work folder is touched.
  for (const std::string& entry : *names) (void)::unlinkat(folder.get(), entry.c_str(), 0);
  (void)::unlinkat(root, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

platform::FileHandle hold_sync_work_folder(const std::filesystem::path& folder) {
  platform::FileHandle held(::open(folder.c_str(), kFolderFlags));
  if (held.valid() && ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) held.reset();
  return held;
}

void remove_stale_sync_work_folders(const std::filesystem::path& sessions_root) {
  const platform::FileHandle root(::open(sessions_root.c_str(), kFolderFlags));
  if (!root.valid()) return;  // none yet (the first start), or not a real folder
  // Names first, removal after: removing while listing may skip entries.
  const auto names = names_in(root.get());
  if (!names) return;
  for (const std::string& name : *names) remove_if_stale(root.get(), name);
}

}  // namespace tx::sync
