/*
 * Turns an item's path into its real folder, its own name and the mount holding that folder, and
 * finds the UUID published for a mount's device. Only the folder goes through realpath. The mount
 * is then the table entry whose point is the longest whole-component prefix of the real folder,
 * and its device numbers are what the UUID search compares.
 */
#include "platform/trash_volume.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <system_error>

namespace tx::platform {
namespace {

// Whether `point` is `path` or one of its ancestors, by whole components.
bool covers(std::string_view point, std::string_view path) {
  // The root needs its own case: for "/home" the general test would look for a "/" at index 1 and
  // find "h".
  if (point == "/") return path.starts_with('/');
  // "/mnt/a" covers "/mnt/a" and "/mnt/a/x" but not "/mnt/ab", where the byte after the prefix is
  // "b".
  return path.starts_with(point) && (path.size() == point.size() || path[point.size()] == '/');
}

}  // namespace


std::optional<MountEntry> covering_mount(const std::vector<MountEntry>& table,
                                         std::string_view real_path) {
  const MountEntry* best = nullptr;
  for (const MountEntry& entry : table) {
    if (!covers(entry.mount_point, real_path)) continue;
    // Points that cover one path are prefixes of each other, so the longer is the deeper; ">="
    // lets the later of two equals win.
    if (best == nullptr || entry.mount_point.size() >= best->mount_point.size()) best = &entry;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

Result<ItemVolume> locate_item_volume(std::string_view item, const std::vector<MountEntry>& table) {
  std::string_view path = item;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..")
    return fail_text(ErrorKind::Invalid, "Path names no item: " + std::string(item));
  // "a" gives ".", "/a" gives "/" and "/x/a" gives "/x".
  const std::string folder = slash == std::string_view::npos ? std::string(".")
                             : slash == 0                    ? std::string("/")
                                                             : std::string(path.substr(0, slash));
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr),
                                                          &std::free);
  if (!real) return fail_errno(errno, folder);
  std::optional<MountEntry> mount = covering_mount(table, real.get());
  if (!mount)
    return fail_text(ErrorKind::NotFound, "No mounted file system holds " + std::string(real.get()));
  return ItemVolume{real.get(), std::string(name), std::move(*mount)};
}

std::optional<std::string> file_system_uuid(const MountEntry& mount,
                                            const std::filesystem::path& by_uuid) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(by_uuid, error), end; !error && it != end;
       it.increment(error)) {
    struct stat info {};
    // stat follows the link, so st_rdev holds the device's own numbers; dangling links are
    // skipped.
    if (::stat(it->path().c_str(), &info) != 0 || !S_ISBLK(info.st_mode)) continue;
    if (::major(info.st_rdev) == mount.device_major && ::minor(info.st_rdev) == mount.device_minor)
      return it->path().filename().string();
  }
  return std::nullopt;
}

}  // namespace tx::platform
