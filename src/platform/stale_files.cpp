/*
 * Sweeps a folder for leftovers by trying each accepted file's lock without waiting: a refused
 * lock means somebody still holds the file. The descriptor that took the lock is then handed to
 * remove_if_same_file, which compares device and inode before it unlinks. A failure on one entry
 * skips that entry, and a folder that cannot be listed ends the sweep silently.
 */
#include "platform/stale_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_handle.h"

namespace tx::platform {

std::uint32_t name_tag(std::string_view name) {
  std::uint32_t hash = 2166136261u;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

void remove_unheld_files_in(int folder_fd, const std::function<bool(std::string_view)>& is_ours) {
  // Opening "." anew gives the listing its own read position and a descriptor closedir may close,
  // while folder_fd stays the caller's.
  const int listing_fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    if (!is_ours(entry->d_name)) continue;
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer.
    FileHandle candidate(::openat(folder_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!candidate.valid() || ::fstat(candidate.get(), &info) != 0) continue;
    // Only our own plain files; a writer that still runs holds the lock.
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
    if (::flock(candidate.get(), LOCK_EX | LOCK_NB) != 0) continue;
    remove_if_same_file(folder_fd, entry->d_name, candidate.get());
  }
  ::closedir(listing);
}

bool remove_if_same_file(int folder_fd, const char* name, int held_fd) {
  struct stat held {};
  struct stat now {};
  if (::fstat(held_fd, &held) != 0) return false;
  if (::fstatat(folder_fd, name, &now, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (now.st_dev != held.st_dev || now.st_ino != held.st_ino) return false;
  return ::unlinkat(folder_fd, name, 0) == 0 || errno == ENOENT;
}

}  // namespace tx::platform
