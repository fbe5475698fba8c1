#include "viewers/sqlite_viewer_records.h"

#include <charconv>
#include <cmath>

namespace tx::viewers {

std::string serialize_sqlite_viewer_page(const SqliteViewerPage& page) {
  return json::to_text(page);
}

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation without a precision is the shortest round-trip text; the
  // smallest subnormal needs 2 + 323 zeros + 1 digit, the largest double 309.
  char text[352];
  const auto result =
      std::to_chars(std::begin(text), std::end(text), value, std::chars_format::fixed);
  return std::string(text, result.ptr);
}

}  // namespace tx::viewers
