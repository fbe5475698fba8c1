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

enum class LadderBottom { File, Empty };

// `levels` folders "d" below `top`, and a file "f" holding "deep" at the
// bottom unless asked for none; whatever is left of them goes with the
// ladder.
class FolderLadder {
 public:
  FolderLadder(const std::filesystem::path& top, int levels, LadderBottom bottom = LadderBottom::File)
      : top_(top), levels_(levels) {
    std::filesystem::create_directory(top);
    platform::FileHandle at(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; level < levels; ++level) {
      ::mkdirat(at.get(), "d", 0700);
      at = platform::FileHandle(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (bottom == LadderBottom::Empty) return;
    platform::FileHandle file(::openat(at.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    (void)platform::write_all(file.get(), "deep");
  }
  // Takes over a ladder made elsewhere (a copy of one) to remove it.
  static FolderLadder adopt(const std::filesystem::path& top, int levels) {
    return FolderLadder(top, levels, Adopted{});
  }
  FolderLadder(FolderLadder&&) = delete;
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
  struct Adopted {};
  FolderLadder(const std::filesystem::path& top, int levels, Adopted) : top_(top), levels_(levels) {}

  std::filesystem::path top_;
  int levels_;
};

}  // namespace tx::test
