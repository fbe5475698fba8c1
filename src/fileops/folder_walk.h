// What the walks that may lead to removal share: how a folder is opened (never
// through a link), how the folder a walk stands in is recognised again after
// it climbed "..", and which folders are not entered because they are the
// root of another mount.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/file_handle.h"

namespace tx::fileops {

inline constexpr int kWalkFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct FolderIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;
};

struct FolderIdentityHash {
  std::size_t operator()(const FolderIdentity& identity) const noexcept {
    return std::hash<ino_t>{}(identity.inode) * 31 + std::hash<dev_t>{}(identity.device);
  }
};

std::optional<FolderIdentity> folder_identity_of(int fd);

// Climbs `steps` folders up from `current` through "..", one at a time, so
// no path grows with the depth: true when it arrived at the folder
// `expected`. False when a step failed or it arrived elsewhere (a folder on
// the way was moved meanwhile); `current` is then left wherever it got to.
bool climb_folders(platform::FileHandle& current, std::size_t steps, FolderIdentity expected);

// Reads the entries of the open folder `fd` in the order the system gives
// them, "." and ".." left out, into `visit` (a name; an error stops the
// listing). A read that fails answers `read_failed(errno)`. `buffer` is
// kept by the walk, so a walk of many folders allocates it once.
template <class Visit, class ReadFailed>
Result<void> read_folder_entries(int fd, std::unique_ptr<char[]>& buffer, Visit&& visit,
                                 ReadFailed&& read_failed) {
  constexpr std::size_t kListingStep = 64 * 1024;
  if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(kListingStep);
  for (;;) {
    const ssize_t got = ::getdents64(fd, buffer.get(), kListingStep);
    if (got < 0) return read_failed(errno);
    if (got == 0) return {};
    for (ssize_t at = 0; at < got;) {
      const auto* record = reinterpret_cast<const struct dirent64*>(buffer.get() + at);
      at += record->d_reclen;
      const std::string_view name(record->d_name);
      if (name == "." || name == "..") continue;
      TX_TRY(visit(record->d_name));
    }
  }
}

enum class LeftLevels : std::uint8_t { AllDone, Arrived, Lost };

// The walks keep, per folder on the current branch, its `identity`, the
// `subfolders` still to visit and the `path_size` of its path. Drops the
// levels with none left, climbs out of them and cuts `path` back: AllDone
// when no level is left (`current` closed), Lost when the climb did not
// arrive at the last level left.
template <class Level>
LeftLevels leave_finished_levels(std::vector<Level>& levels, platform::FileHandle& current,
                                 std::string& path) {
  std::size_t climbs = 0;
  while (!levels.empty() && levels.back().subfolders.empty()) {
    levels.pop_back();
    ++climbs;
  }
  if (levels.empty()) {
    current.reset();
    return LeftLevels::AllDone;
  }
  path.resize(levels.back().path_size);
  return climb_folders(current, climbs, levels.back().identity) ? LeftLevels::Arrived
                                                                : LeftLevels::Lost;
}

// A folder's device as statx reports it.
struct WalkDevice {
  unsigned major = 0;
  unsigned minor = 0;
  friend bool operator==(const WalkDevice&, const WalkDevice&) = default;
};

inline WalkDevice device_of(const struct statx& info) {
  return {info.stx_dev_major, info.stx_dev_minor};
}

// Whether an item is the root of a mount. The kernel says so directly when
// asked for STATX_ATTR_MOUNT_ROOT; older kernels only let us see a change of
// device from the folder it is listed in (`parent`, when known).
bool is_mount_root(const struct statx& info, std::optional<WalkDevice> parent);
// The kernel's answer alone; none when it did not give one.
std::optional<bool> reported_mount_root(const struct statx& info);

}  // namespace tx::fileops
