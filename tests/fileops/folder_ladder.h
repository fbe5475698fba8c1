// A chain of folders far deeper than PATH_MAX or the descriptor limit, for
// the walks that must not need either: made and removed through
// descriptors, one level at a time.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/file_handle.h"

namespace tx::test {

inline std::size_t open_descriptor_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

// `levels` folders "d" below `top`, and a file "f" holding "deep" at the
// bottom; whatever is left of them goes with the ladder.
class FolderLadder {
 public:
  FolderLadder(const std::filesystem::path& top, int levels) : top_(top), levels_(levels) {
    std::filesystem::create_directory(top);
    platform::FileHandle at(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; level < levels; ++level) {
      ::mkdirat(at.get(), "d", 0700);
      at = platform::FileHandle(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    platform::FileHandle bottom(::openat(at.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    (void)platform::write_all(bottom.get(), "deep");
  }
  ~FolderLadder() {
    platform::FileHandle at(::open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; level < levels_; ++level)
      at = platform::FileHandle(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ::unlinkat(at.get(), "f", 0);
    for (int level = 0; level < levels_; ++level) {
      at = platform::FileHandle(::openat(at.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ::unlinkat(at.get(), "d", AT_REMOVEDIR);
    }
  }

 private:
  std::filesystem::path top_;
  int levels_;
};

}  // namespace tx::test
