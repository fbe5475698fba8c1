// Paths in the plan file are UTF-16 code units, while a path here is the file
// system's bytes. Valid UTF-8 becomes its code points; every byte that does
// not begin a valid UTF-8 sequence becomes the lone surrogate U+DC00 + byte
// (U+DC80 to U+DCFF), so any name comes back byte for byte and the copy
// writes the real name, never a lossy one.
#pragma once

#include <string>
#include <string_view>

namespace tx::copyplan {

std::u16string path_to_plan_units(std::string_view path);

// The inverse of path_to_plan_units. Other lone surrogates, which that never
// makes, are kept as their three-byte form rather than refused, so a path
// read from a plan is always a path.
std::string path_from_plan_units(std::u16string_view units);

}  // namespace tx::copyplan
