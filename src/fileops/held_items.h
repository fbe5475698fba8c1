// Whether an item about to be moved or trashed whole holds a file another
// process is writing or has locked: such a file would vanish from under its
// holder, so the item is refused as in use instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tx::fileops {

struct HeldScan {
  std::optional<std::string> held;  // the first held regular file, if any
  std::uint64_t bytes = 0;          // of the regular files looked at
};

// Looks at every regular file at or below `path` (links are not followed)
// until one is held. The walk keeps a list of folders to visit, not a frame
// per level.
HeldScan find_held_file(const std::string& path);

}  // namespace tx::fileops
