// The mounted file systems, as the kernel lists them in mountinfo, and the
// rule that picks the ones a user works with as drives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tx::platform {

struct MountEntry {
  std::string mount_point;  // unescaped ("\040" becomes a blank)
  std::string source;       // the device or remote location ("/dev/sda1", "srv:/x")
  std::string fs_type;      // "ext4", "vfat", "nfs4", "fuse.sshfs", ...
  std::string options;      // per-mount options ("rw,relatime")
  std::uint32_t device_major = 0;
  std::uint32_t device_minor = 0;
  bool read_only = false;
};

// Parses the text of /proc/<pid>/mountinfo; malformed lines are skipped.
std::vector<MountEntry> parse_mount_table(std::string_view text);

// Reads and parses the table of this process's mount namespace.
Result<std::vector<MountEntry>> read_mount_table(
    const std::filesystem::path& mountinfo = "/proc/self/mountinfo");

enum class FileSystemClass { Pseudo, Local, Network, Optical, Memory };

// Classifies by file system type: pseudo file systems (proc, sysfs, cgroup,
// overlay layers of containers excluded) are not drives; tmpfs is memory.
FileSystemClass classify_file_system(std::string_view fs_type);

// "/" and every mount of a block device, network or removable file system;
// never pseudo file systems, container bind mounts of single files or
// mounts below /proc, /sys, /dev and /run (except /run/media).
bool is_user_drive(const MountEntry& entry);

// The drives of a table, each mount point once (the last mount over a
// point wins, as it hides the earlier ones), sorted by mount point.
std::vector<MountEntry> list_user_drives(const std::vector<MountEntry>& table);

}  // namespace tx::platform
