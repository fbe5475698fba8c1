// Replies of the navigation and path-input commands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/json.h"

namespace tx::fs {

// Reply of `inspect_local_navigation_target`, written as a bare JSON string.
enum class NavigationTargetKind : std::uint8_t {
  Directory,
  File,
  Missing,
  Inaccessible,
  AuthenticationRequired,
  Invalid,
};

// Reply of `expand_windows_path_input`: the expanded path and the names of
// the %-delimited variables of the input that have no value.
struct PathInputExpansion {
  std::string path;
  std::vector<std::string> missing_variables;
};

}  // namespace tx::fs

template <>
struct tx::json::EnumTraits<tx::fs::NavigationTargetKind> {
  static constexpr std::array names{
      std::string_view{"directory"},
      std::string_view{"file"},
      std::string_view{"missing"},
      std::string_view{"inaccessible"},
      std::string_view{"authentication_required"},
      std::string_view{"invalid"},
  };
};

template <>
struct tx::json::RecordTraits<tx::fs::PathInputExpansion> {
  using R = tx::fs::PathInputExpansion;
  static constexpr std::string_view name = "PathInputExpansion";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("path", &R::path),
      required("missingVariables", &R::missing_variables),
  };
};
