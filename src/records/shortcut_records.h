// What a desktop shortcut points to, as the shortcut command answers it.
// Written only.
#pragma once

#include <string>

#include "json/json.h"

namespace tx::records {

struct ShortcutTarget {
  std::string target;
  bool is_dir = false;
};

}  // namespace tx::records

template <>
struct tx::json::RecordTraits<tx::records::ShortcutTarget> {
  using R = tx::records::ShortcutTarget;
  static constexpr std::string_view name = "ShortcutTarget";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("target", &R::target),
      required("is_dir", &R::is_dir),
  };
};
