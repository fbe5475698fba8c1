/*
 * Finds the physical disk behind a device number and reads its flags from sysfs. Both flag checks
 * go through `whole_disk_folder`, since a partition or mapped device must first be traced to its
 * disk.
 */
#include "fs/drive_sysfs.h"

#include <fmt/format.h>

#include <fstream>
#include <system_error>

namespace tx::fs {
namespace stdfs = std::filesystem;

namespace {

// Mapped devices nest at most a few levels; the bound keeps a looping tree
// from spinning.
constexpr int kMaxMappingDepth = 8;

// Resolves one layer per call: a mapped device whose only slave is sda2 recurses into sda2's
// folder, whose parent, sda, is the answer. At the depth bound the folder reached so far is
// returned.
std::optional<stdfs::path> disk_of(stdfs::path folder, int depth) {
  std::error_code error;
  if (stdfs::exists(folder / "partition", error)) folder = folder.parent_path();
  const stdfs::path slaves = folder / "slaves";
  if (depth < kMaxMappingDepth && stdfs::is_directory(slaves, error)) {
    std::optional<stdfs::path> only;
    std::size_t count = 0;
    for (const auto& entry : stdfs::directory_iterator(slaves, error)) {
      ++count;
      // Slave entries are symlinks; without resolving them, the parent step above would land in
      // the slaves folder instead of the disk's.
      only = stdfs::canonical(entry.path(), error);
      if (error) return std::nullopt;
    }
    // With several disks below, no single flag could speak for the device.
    if (count > 1) return std::nullopt;
    if (count == 1) return disk_of(*only, depth + 1);
  }
  return folder;
}

}  // namespace

std::optional<std::string> read_sysfs_attribute(const stdfs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  const auto begin = line.find_first_not_of(" \t\r\n");
  // A blank first line yields an empty string, while an unreadable or empty file yields none.
  if (begin == std::string::npos) return std::string();
  const auto end = line.find_last_not_of(" \t\r\n");
  return line.substr(begin, end - begin + 1);
}

std::optional<stdfs::path> whole_disk_folder(BlockDeviceNumber device,
                                             const DriveSystemPaths& paths) {
  if (device.major == 0) return std::nullopt;
  std::error_code error;
  // Device 8:1 is looked up as dev/block/8:1 under the sysfs root.
  const stdfs::path link = paths.sys / "dev" / "block" / fmt::format("{}:{}", device.major, device.minor);
  const stdfs::path folder = stdfs::canonical(link, error);
  if (error) return std::nullopt;
  return disk_of(folder, 0);
}

std::optional<bool> is_solid_state_drive(BlockDeviceNumber device, const DriveSystemPaths& paths) {
  const auto disk = whole_disk_folder(device, paths);
  if (!disk) return std::nullopt;
  const auto rotational = read_sysfs_attribute(*disk / "queue" / "rotational");
  // A missing attribute equals neither text and falls through to unknown.
  if (rotational == "0") return true;
  if (rotational == "1") return false;
  return std::nullopt;
}

bool is_removable_disk(BlockDeviceNumber device, const DriveSystemPaths& paths) {
  const auto disk = whole_disk_folder(device, paths);
  return disk && read_sysfs_attribute(*disk / "removable") == "1";
}

}  // namespace tx::fs
