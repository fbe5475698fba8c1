#include "archive/preview_cache_hold.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/stale_files.h"

namespace tx::archive {

namespace {

// Waits out a remover that holds the lock only while it unlinks.
bool lock(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

bool hold_new_file(int fd) { return lock(fd, LOCK_SH); }

std::optional<CacheHold> CacheHold::take(const std::filesystem::path& path) {
  platform::FileHandle file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid() || !lock(file.get(), LOCK_SH)) return std::nullopt;
  // A remover may have unlinked it, or a writer renamed a new file over it,
  // between the open and the lock.
  struct stat held {};
  struct stat named {};
  if (::fstat(file.get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_nlink == 0 ||
      ::lstat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino)
    return std::nullopt;
  ::futimens(file.get(), nullptr);
  return CacheHold(std::move(file));
}

std::optional<CacheHold> CacheHold::adopt(platform::FileHandle file) {
  if (!file.valid()) return std::nullopt;
  return CacheHold(std::move(file));
}

bool remove_unheld(int folder_fd, std::string_view name, std::string_view companion) {
  const std::string own(name);
  platform::FileHandle file(::openat(folder_fd, own.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid() && errno != ENOENT) return false;
  // The exclusive lock is kept until the names are gone, so a reader that
  // opened the file meanwhile finds it unlinked once it gets its own lock.
  if (file.valid() && ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // Only while the name still names the file locked: a writer may have
  // renamed a new, held file over it meanwhile.
  if (file.valid() && !platform::remove_if_same_file(folder_fd, own.c_str(), file.get())) return false;
  if (!companion.empty() && ::unlinkat(folder_fd, std::string(companion).c_str(), 0) != 0 && errno != ENOENT)
    return false;
  return true;
}

}  // namespace tx::archive
