// A file system for the recursive walks that fails where a test says: a
// folder that refuses to open, a ".." that cannot be reopened, and a hook
// that runs before every metadata read; and a place for large fixtures.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "fs/directory_listing.h"
#include "platform/file_handle.h"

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

inline void write_at(int dir_fd, const char* name, std::string_view content) {
  platform::FileHandle file(::openat(dir_fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(file.valid());
  ASSERT_TRUE(platform::write_all(file.get(), content).has_value());
}

// A chain of `levels` folders "d" below `root`, made and removed through
// descriptors: its paths are far longer than the system takes in one call.
// `file_every` > 0 puts a file "f" of one byte into every such folder.
class FolderChain {
 public:
  FolderChain(const std::filesystem::path& root, int levels, int file_every = 0)
      : root_(root), levels_(levels) {
    platform::FileHandle at(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    write_at(at.get(), "top.txt", "abc");
    for (int level = 1; level <= levels; ++level) {
      EXPECT_EQ(::mkdirat(at.get(), "d", 0755), 0);
      at = platform::FileHandle(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (file_every > 0 && level % file_every == 0) write_at(at.get(), "f", "1");
    }
    write_at(at.get(), "bottom.txt", "wxyz");
  }
  // Climbs back up by "..", emptying each folder before removing it.
  ~FolderChain() {
    platform::FileHandle at(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; level < levels_; ++level)
      at = platform::FileHandle(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ::unlinkat(at.get(), "bottom.txt", 0);
    for (int level = 0; level < levels_; ++level) {
      ::unlinkat(at.get(), "f", 0);
      platform::FileHandle parent(::openat(at.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ::unlinkat(parent.get(), "d", AT_REMOVEDIR);
      at = std::move(parent);
    }
  }

 private:
  std::filesystem::path root_;
  int levels_;
};

}  // namespace tx::test
