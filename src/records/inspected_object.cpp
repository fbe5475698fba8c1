#include "records/inspected_object.h"

#include <vector>

namespace tx::records {
namespace {

struct PathComponents {
  bool absolute = false;
  std::vector<std::string_view> names;
  friend bool operator==(const PathComponents&, const PathComponents&) = default;
};

// Link targets are POSIX paths here: a backslash is part of a name, and there
// is no drive prefix whose letter case could be ignored.
PathComponents split_path(std::string_view path) {
  PathComponents components{.absolute = path.starts_with('/')};
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(start, end - start);
    const bool leading_dot = !components.absolute && components.names.empty() && start == 0;
    if (!name.empty() && (name != "." || leading_dot)) components.names.push_back(name);
    start = end + 1;
  }
  return components;
}

}  // namespace

bool same_path_components(std::string_view left, std::string_view right) {
  return left == right || split_path(left) == split_path(right);
}

bool same_inspected_object(const InspectedPathObject& left, const InspectedPathObject& right) {
  if (left.kind != right.kind || left.reparse_tag != right.reparse_tag) return false;
  if (!left.link_target || !right.link_target) return left.link_target == right.link_target;
  return same_path_components(*left.link_target, *right.link_target);
}

}  // namespace tx::records
