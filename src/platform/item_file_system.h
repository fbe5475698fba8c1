// The file-system calls behind listings, walks and inspections. The real
// ones are the kernel's; tests derive from this to make single calls fail in
// ways a test running with full rights cannot cause. Each answers 0 or an
// errno value. It sits this low so that every subsystem that reads folders
// can be faulted through the same seam.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <span>
#include <string>

#include "platform/file_handle.h"

namespace tx::platform {

class ItemFileSystem {
 public:
  virtual ~ItemFileSystem() = default;
  virtual int stat_at(int dir_fd, const char* name, bool follow_links, struct statx& out) const;
  virtual int open_directory(int dir_fd, const char* path, FileHandle& out) const;
  // Opens the item `name` of an open folder as a folder; without
  // `follow_links` a link is refused rather than entered.
  virtual int open_subfolder(int dir_fd, const char* name, bool follow_links,
                             FileHandle& out) const;
  virtual int read_link_at(int dir_fd, const char* name, std::string& target) const;
  // One getdents64 read of an open folder into `buffer`; `got` is the
  // number of bytes of entry records it holds (0 at the end of the listing).
  virtual int read_directory(int dir_fd, std::span<char> buffer, std::size_t& got) const;
};

const ItemFileSystem& system_item_file_system();

}  // namespace tx::platform
