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
  // Scientific notation without a precision gives the shortest digits that
  // read back as the value; fixed notation would give every exact digit of
  // a large value (301 of them for 1e300). The digits are then laid out
  // positionally, padded with zeros.
  char text[32];
  const auto written = std::to_chars(std::begin(text), std::end(text), value, std::chars_format::scientific);
  const std::string_view scientific(text, written.ptr);
  const std::size_t e = scientific.find('e');
  const bool negative = scientific.front() == '-';
  std::string digits;
  for (const char c : scientific.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::from_chars(scientific.data() + e + (scientific[e + 1] == '+' ? 2 : 1), scientific.data() + scientific.size(),
                  exponent);
  const int count = static_cast<int>(digits.size());
  std::string out = negative ? "-" : "";
  if (exponent < 0) {
    out.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
  } else if (exponent + 1 >= count) {
    out.append(digits).append(static_cast<std::size_t>(exponent + 1 - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exponent + 1)).append(".").append(digits, exponent + 1);
  }
  return out;
}

}  // namespace tx::viewers
