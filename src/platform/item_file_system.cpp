/*
 * Issues the system calls directly and turns each outcome into 0 or errno. Relative names are
 * resolved against dir_fd, so a caller can open a folder, read its records and then stat or open
 * the entries through the same descriptor.
 */
#include "platform/item_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tx::platform {
namespace {

// The kernel may supply fewer fields than are requested here; stx_mask in the result tells which
// are filled in.
constexpr unsigned kItemStatMask = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME;

}  // namespace

int ItemFileSystem::stat_at(int dir_fd, const char* name, bool follow_links,
                            struct statx& out) const {
  const int flags = follow_links ? 0 : AT_SYMLINK_NOFOLLOW;
  return ::statx(dir_fd, name, flags, kItemStatMask, &out) == 0 ? 0 : errno;
}

int ItemFileSystem::open_directory(int dir_fd, const char* path, FileHandle& out) const {
  out = FileHandle(::openat(dir_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return out.valid() ? 0 : errno;
}

int ItemFileSystem::open_subfolder(int dir_fd, const char* name, bool follow_links,
                                   FileHandle& out) const {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
  out = FileHandle(::openat(dir_fd, name, flags));
  return out.valid() ? 0 : errno;
}

int ItemFileSystem::read_link_at(int dir_fd, const char* name, std::string& target) const {
  target.resize(256);
  for (;;) {
    const ssize_t length = ::readlinkat(dir_fd, name, target.data(), target.size());
    if (length < 0) return errno;
    // readlinkat cuts a long target short without an error, so a full buffer is read again: 255
    // bytes fit the first try, 256 need the 512-byte one.
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return 0;
    }
    target.resize(target.size() * 2);
  }
}

int ItemFileSystem::read_directory(int dir_fd, std::span<char> buffer, std::size_t& got) const {
  for (;;) {
    const ssize_t read = ::getdents64(dir_fd, buffer.data(), buffer.size());
    if (read >= 0) {
      got = static_cast<std::size_t>(read);
      return 0;
    }
    // An interrupted read is simply repeated; on other errors `got` is left untouched.
    if (errno != EINTR) return errno;
  }
}

const ItemFileSystem& system_item_file_system() {
  static const ItemFileSystem kernel;
  return kernel;
}

}  // namespace tx::platform
