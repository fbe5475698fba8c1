// Which mounted file system an item lives on, as the Trash and the Recycle
// Bin policy see it: the mount whose point is the longest one over the
// item's real folder (links in the folder's path resolved, the item's own
// name not, so a link is placed where the link itself is).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/mount_table.h"

namespace tx::platform {

struct ItemVolume {
  std::string real_folder;  // the item's folder with every link resolved
  std::string name;         // the item's own name
  MountEntry mount;         // the mount holding real_folder
};

// The mount whose point covers `real_path` with the most components; of two
// mounts over one point the later, which hides the other. None when nothing
// covers it (a table without "/").
std::optional<MountEntry> covering_mount(const std::vector<MountEntry>& table,
                                         std::string_view real_path);

// Resolves the item's folder (realpath) and finds its mount. A trailing "/"
// is ignored; the item itself need not exist. Fails with the system's error
// when the folder cannot be resolved, Invalid when the path names no item
// ("", "/", a last component "." or ".."), NotFound when no mount covers it.
Result<ItemVolume> locate_item_volume(std::string_view item, const std::vector<MountEntry>& table);

// The UUID of the mount's file system as udev publishes it: the name of the
// link in `by_uuid` that leads to the mount's device. None for file systems
// without one (tmpfs, network mounts) or without udev.
std::optional<std::string> file_system_uuid(
    const MountEntry& mount, const std::filesystem::path& by_uuid = "/dev/disk/by-uuid");

}  // namespace tx::platform
