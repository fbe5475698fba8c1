/*
 * Adds up the sizes of the regular files under a path and ends at the first one the in-use probe
 * reports. Items that cannot be read are skipped, so an empty `held` means only that none was
 * found.
 */
#include "fileops/held_items.h"

#include <dirent.h>
#include <sys/stat.h>

#include <vector>

#include "fileops/in_use_probe.h"
#include "fileops/path_parts.h"

namespace tx::fileops {

HeldScan find_held_file(const std::string& path) {
  HeldScan scan;
  std::vector<std::string> pending{path};
  while (!pending.empty()) {
    std::string current = std::move(pending.back());
    pending.pop_back();
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0) continue;
    if (S_ISREG(info.st_mode)) {
      // Added before the probe, so the total includes the held file.
      scan.bytes += static_cast<std::uint64_t>(info.st_size);
      if (is_held_by_another_process(current)) {
        scan.held = std::move(current);
        return scan;
      }
      continue;
    }
    if (!S_ISDIR(info.st_mode)) continue;
    DIR* folder = ::opendir(current.c_str());
    if (!folder) continue;
    while (const dirent* entry = ::readdir(folder)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      // Some file systems report no type; those entries are kept for lstat to decide.
      if (entry->d_type != DT_REG && entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
      pending.push_back(join_path(current, name));
    }
    ::closedir(folder);
  }
  return scan;
}

}  // namespace tx::fileops
