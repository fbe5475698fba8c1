/*
 * Turns paths into component lists by text alone, then decides containment by comparing whole
 * components, so "/ab" is not inside "/a".
 */
#include "fileops/path_keys.h"

#include <algorithm>

namespace tx::fileops {

std::optional<PathKey> normalize_path_components(std::string_view path) {
  PathKey key{std::string(path.starts_with('/') ? kRootMarker : kRelativeMarker)};
  std::size_t start = 0;
  // At start == size() one last empty part is read and skipped, which covers "" and "a/".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Only the marker is left, so "a/../.." fails at its second "..".
      if (key.size() == 1) return std::nullopt;
      key.pop_back();
      continue;
    }
    key.emplace_back(part);
  }
  return key;
}

bool is_path_inside(std::string_view ancestor, std::string_view candidate) {
  const std::optional<PathKey> outer = normalize_path_components(ancestor);
  const std::optional<PathKey> inner = normalize_path_components(candidate);
  // The size test also keeps std::equal from reading past inner's end.
  if (!outer || !inner || outer->size() >= inner->size()) return false;
  return std::equal(outer->begin(), outer->end(), inner->begin());
}

}  // namespace tx::fileops
