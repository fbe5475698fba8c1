// Facts about the disk behind a mounted file system, read from sysfs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "fs/drive_system_paths.h"

namespace tx::fs {

struct BlockDeviceNumber {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
};

// The sysfs folder of the whole disk that holds the block device: a
// partition walks up to its disk, and a mapped device (LVM, dm-crypt) down
// to the one disk beneath it. None for virtual file systems (major 0), for
// devices sysfs does not list, or for mapped devices spanning several disks.
std::optional<std::filesystem::path> whole_disk_folder(BlockDeviceNumber device,
                                                       const DriveSystemPaths& paths);

// From the disk's queue/rotational flag: true for a disk without a seek
// penalty, false for a spinning one, none when it cannot be told.
std::optional<bool> is_solid_state_drive(BlockDeviceNumber device, const DriveSystemPaths& paths);

bool is_removable_disk(BlockDeviceNumber device, const DriveSystemPaths& paths);

// The first line of a small sysfs attribute, without surrounding blanks.
std::optional<std::string> read_sysfs_attribute(const std::filesystem::path& file);

}  // namespace tx::fs
