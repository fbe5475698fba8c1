// The size of a file or folder tree and how many items it holds, for the
// progress of moves and duplicates (`measure_path_tree`).
#pragma once

#include <cstdint>
#include <string>

namespace tx::platform {

struct PathTreeMeasure {
  std::uint64_t bytes = 0;
  std::uint64_t items = 0;
  friend bool operator==(const PathTreeMeasure&, const PathTreeMeasure&) = default;
};

// A missing item measures (0, 0); a file or a link (never followed) its own
// length and 1; a folder 1 plus what it holds, where an unlistable folder
// adds only itself and an unreadable entry nothing. The walk keeps a list of
// folders still to visit, not a stack frame or descriptor per level, so any
// depth is fine.
PathTreeMeasure measure_path_tree(const std::string& path);

}  // namespace tx::platform
