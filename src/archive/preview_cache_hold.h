// A preview cache file held by a reader. Holders keep the file open under a
// shared lock (flock, which the system drops with the process), and the
// cache removes only files it can lock exclusively: whatever a reader of
// this process or of another one still uses stays, and what a process left
// behind when it ended can be told from what is in use.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/file_handle.h"

namespace tx::archive {

class CacheHold {
 public:
  // Holds the file at `path` as it is named now; none when there is no such
  // file or it was removed or replaced while the hold was taken. A taken
  // file counts as used now for the cache's oldest-first order.
  static std::optional<CacheHold> take(const std::filesystem::path& path);
  // Holds a file this process has just made and still has open.
  static std::optional<CacheHold> adopt(platform::FileHandle file);

  int fd() const { return file_.get(); }

 private:
  explicit CacheHold(platform::FileHandle file) : file_(std::move(file)) {}
  platform::FileHandle file_;
};

// Locks a file this process has just made as held (for files being written).
bool hold_new_file(int fd);

// Removes the item `name` of the folder `folder_fd` (and `companion`, its
// stamp, when given) unless someone holds it; true when nothing of it stays
// (also when it was gone already).
bool remove_unheld(int folder_fd, std::string_view name, std::string_view companion = {});

}  // namespace tx::archive
