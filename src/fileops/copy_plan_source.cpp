#include "fileops/copy_plan_source.h"

#include <sys/stat.h>

namespace tx::fileops {

std::optional<std::uint32_t> planned_folder_mode(const CopyPlanEntry& entry) {
  if (entry.snapshot.mode != 0) return entry.snapshot.mode;
  struct stat info {};
  if (::lstat(entry.source.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return info.st_mode;
}

}  // namespace tx::fileops
