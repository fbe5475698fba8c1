// A file system for the recursive walks that fails where a test says: a
// folder that refuses to open, a ".." that cannot be reopened, and a hook
// that runs before every metadata read; and a place for large fixtures.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "fs/directory_listing.h"

namespace tx::test {

class FaultyWalkFileSystem : public fs::ItemFileSystem {
 public:
  std::set<std::string> refused_folders;  // names or whole paths whose opening fails with EACCES
  bool refuse_parent = false;             // ".." fails, as from a folder entered by a link
  std::function<void(const char* name)> before_stat;

  int stat_at(int dir_fd, const char* name, bool follow_links, struct statx& out) const override {
    if (before_stat) before_stat(name);
    return ItemFileSystem::stat_at(dir_fd, name, follow_links, out);
  }
  int open_directory(int dir_fd, const char* path, platform::FileHandle& out) const override {
    if (refused_folders.contains(path)) return EACCES;
    return ItemFileSystem::open_directory(dir_fd, path, out);
  }
  int open_subfolder(int dir_fd, const char* name, bool follow_links,
                     platform::FileHandle& out) const override {
    if (refused_folders.contains(name)) return EACCES;
    if (refuse_parent && std::strcmp(name, "..") == 0) return EACCES;
    return ItemFileSystem::open_subfolder(dir_fd, name, follow_links, out);
  }
};

// Where tests that make thousands of items make them: in memory when the
// system offers a place for it, since removing them one by one from a busy
// disk takes minutes.
inline std::filesystem::path scratch_parent() {
  return ::access("/dev/shm", W_OK | X_OK) == 0 ? std::filesystem::path("/dev/shm")
                                                : std::filesystem::temp_directory_path();
}

}  // namespace tx::test
