// Where the drive code reads the system's facts: the mount table, sysfs and
// the label links udev keeps. Tests point these at fake trees.
#pragma once

#include <filesystem>

namespace tx::fs {

struct DriveSystemPaths {
  std::filesystem::path mountinfo = "/proc/self/mountinfo";
  std::filesystem::path sys = "/sys";
  std::filesystem::path labels = "/dev/disk/by-label";
};

}  // namespace tx::fs
