/*
 * Tells folders apart by device and inode, checks that identity after a climb, and decides on
 * mount roots from statx data the caller already has.
 */
#include "fileops/folder_walk.h"

#include <utility>

#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

namespace tx::fileops {

std::optional<FolderIdentity> folder_identity_of(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return FolderIdentity{info.st_dev, info.st_ino};
}

std::optional<bool> reported_mount_root(const struct statx& info) {
  // A clear attribute bit means "no" only where the mask marks it as reported; otherwise the
  // answer is unknown.
  if ((info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0) return std::nullopt;
  return (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

bool climb_folders(platform::FileHandle& current, std::size_t steps, FolderIdentity expected) {
  for (std::size_t step = 0; step < steps; ++step) {
    platform::FileHandle up(::openat(current.get(), "..", kWalkFolderFlags));
    if (!up.valid()) return false;
    // The next ".." is resolved from this folder.
    current = std::move(up);
  }
  // A failed fstat gives no identity, which never equals `expected`.
  return folder_identity_of(current.get()) == expected;
}

bool is_mount_root(const struct statx& info, std::optional<WalkDevice> parent) {
  if (const std::optional<bool> reported = reported_mount_root(info)) return *reported;
  return parent && *parent != device_of(info);
}

}  // namespace tx::fileops
