#include "platform/path_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace tx::platform {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Counts the entries of the open folder into the measure and answers the
// names of its subfolders, which are entered later. The listing is closed
// before anything else is opened.
std::vector<std::string> read_folder(int folder_fd, PathTreeMeasure& measure) {
  std::vector<std::string> subfolders;
  const int listing_fd = ::dup(folder_fd);
  if (listing_fd < 0) return subfolders;
  DIR* dir = ::fdopendir(listing_fd);
  if (!dir) {
    ::close(listing_fd);
    return subfolders;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::fstatat(folder_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ++measure.items;
    if (S_ISDIR(info.st_mode)) {
      subfolders.emplace_back(name);
    } else {
      measure.bytes += static_cast<std::uint64_t>(info.st_size);
    }
  }
  ::closedir(dir);
  return subfolders;
}

// Replaces the held descriptor; the walk holds one folder open at a time.
void move_to(int& current, int next) {
  ::close(current);
  current = next;
}

}  // namespace

PathTreeMeasure measure_path_tree(const std::string& path) {
  struct stat info {};
  if (path.empty() || ::lstat(path.c_str(), &info) != 0) return {};
  if (!S_ISDIR(info.st_mode)) return {static_cast<std::uint64_t>(info.st_size), 1};

  PathTreeMeasure measure{0, 1};
  int current = ::open(path.c_str(), kFolderFlags);
  if (current < 0) return measure;
  // Depth first, entering each folder by name from its parent and leaving it
  // by "..": the names still to visit are all that grows with depth, so
  // neither the stack nor the descriptors nor PATH_MAX limit how deep a tree
  // can be. A folder moved away during the walk only makes the figure
  // approximate, which is all a progress total needs.
  std::vector<std::vector<std::string>> pending;
  pending.push_back(read_folder(current, measure));
  while (!pending.empty()) {
    std::vector<std::string>& siblings = pending.back();
    if (siblings.empty()) {
      pending.pop_back();
      if (pending.empty()) break;
      const int parent = ::openat(current, "..", kFolderFlags);
      if (parent < 0) break;
      move_to(current, parent);
      continue;
    }
    const std::string name = std::move(siblings.back());
    siblings.pop_back();
    const int child = ::openat(current, name.c_str(), kFolderFlags);
    if (child < 0) continue;  // counted, not listable
    move_to(current, child);
    pending.push_back(read_folder(current, measure));
  }
  ::close(current);
  return measure;
}

}  // namespace tx::platform
