// The reply of the typed-path expansion command.
#pragma once

#include <string>
#include <vector>

#include "json/record.h"

namespace tx::desktop {

// Reply of `expand_windows_path_input`: the expanded path and the names of
// the %-delimited variables of the input that have no value.
struct PathInputExpansion {
  std::string path;
  std::vector<std::string> missing_variables;
};

}  // namespace tx::desktop

template <>
struct tx::json::RecordTraits<tx::desktop::PathInputExpansion> {
  using R = tx::desktop::PathInputExpansion;
  static constexpr std::string_view name = "PathInputExpansion";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("path", &R::path),
      required("missingVariables", &R::missing_variables),
  };
};
