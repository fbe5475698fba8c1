// Replies of the navigation commands.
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
