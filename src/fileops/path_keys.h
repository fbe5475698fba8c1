// Comparison keys of path texts, so that two spellings of one location
// compare equal without touching the file system. Paths here are POSIX:
// "/" is the only separator, names are bytes and letter case counts, so a key
// is the path's components after "." and ".." steps are taken.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tx::fileops {

// The first element is the root marker, "root" for an absolute path and
// "relative" for any other; each further element is one component, kept
// byte for byte (a backslash is an ordinary character in a name).
using PathKey = std::vector<std::string>;

inline constexpr std::string_view kRootMarker = "root";
inline constexpr std::string_view kRelativeMarker = "relative";

// Repeated and trailing separators and "." make no component; ".." removes
// the last one. None when ".." would climb above the root marker ("/..",
// "a/../..", ".."): such a path is inside nothing and contains nothing.
std::optional<PathKey> normalize_path_components(std::string_view path);

// True when both paths have keys and the candidate's key extends the
// ancestor's by at least one component. A path is never inside itself.
bool is_path_inside(std::string_view ancestor, std::string_view candidate);

}  // namespace tx::fileops
