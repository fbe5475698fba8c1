// The folders the active profile hides, resolved once for a whole request.
// A path lies in one when it is the folder or below it by its bytes (a
// trailing "/" ignored), or when the path or one of its ancestors is the
// very same directory (device and inode): a case-folding file system or a
// bind mount shows nothing hidden under another spelling.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace tx::platform {

class BlockedRoots {
 public:
  // Roots that are no local absolute paths are left out; each of the others
  // is resolved (links followed), or kept as written when it cannot be.
  explicit BlockedRoots(const std::vector<std::string>& roots);

  // `resolved_path` is a canonical path.
  bool hides(std::string_view resolved_path) const;

 private:
  struct Root {
    std::string canonical;
    bool has_identity = false;
    dev_t device = 0;
    ino_t inode = 0;
  };
  std::vector<Root> roots_;
  bool any_identity_ = false;
};

}  // namespace tx::platform
