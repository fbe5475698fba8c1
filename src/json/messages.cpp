/*
 * Renders names, strings and doubles as short phrases for error messages; each function builds and
 * returns a new string and keeps no state between calls.
 */
#include "json/messages.h"

#include <cmath>

#include <fmt/format.h>

#include "json/writer.h"

namespace tx::json::detail {

std::string expected_names(std::span<const std::string_view> names, std::string_view none_text) {
  switch (names.size()) {
    case 0:
      // An empty list has no names[0] to quote, so the caller's own wording is returned.
      return std::string(none_text);
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default:
      break;
  }
  std::string list = "one of ";
  for (std::size_t index = 0; index < names.size(); ++index) {
    if (index > 0) list += ", ";
    fmt::format_to(std::back_inserter(list), "`{}`", names[index]);
  }
  return list;
}

std::string describe_string(std::string_view text) {
  std::string out = "string ";
  Writer writer(out);
  writer.string(text);
  return out;
}

std::string describe_float(double value) {
  std::string out = "floating point `";
  // NaN and the infinities have no JSON number form, so they are spelled out before the
  // shortest-digits path.
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
  } else {
    append_shortest_double(out, value);
  }
  out += '`';
  return out;
}

}  // namespace tx::json::detail
