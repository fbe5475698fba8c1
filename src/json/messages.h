// Building blocks of the codec's error texts.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tx::json::detail {

// The list after "expected": `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string expected_names(std::span<const std::string_view> names, std::string_view none_text);

// A text as the "found" part of an error: string "..." with quotation marks,
// backslashes and control characters escaped.
std::string describe_string(std::string_view text);

// A double as the "found" part of an error: floating point `2.5`.
std::string describe_float(double value);

}  // namespace tx::json::detail
