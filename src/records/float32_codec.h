// A 32-bit float as a record field: written as the shortest text that reads
// back to the same 32-bit value (0.9f is "0.9", not the digits of its double
// widening), a value that is not finite as null.
#pragma once

#include <charconv>
#include <cmath>
#include <iterator>

#include "json/codec.h"

namespace tx::records {

// The double that the shortest decimal text of `value` names. The writer's
// shortest form of that double is that same text, so a float is laid out
// exactly like every other number of the codec ("1.0", "1e16", "1.5e-7").
inline double widen_shortest(float value) {
  // Scientific form: the plain form would spell a large whole value with all
  // its digits (33554632 rather than the shortest 3.355463e7).
  char text[32];
  const auto written =
      std::to_chars(std::begin(text), std::end(text), value, std::chars_format::scientific);
  double widened = 0;
  std::from_chars(text, written.ptr, widened);
  return widened;
}

struct Float32Codec {
  static void read(json::Reader& reader, float& out) {
    double value = 0;
    json::Codec<double>::read(reader, value);
    out = static_cast<float>(value);
  }
  static void write(json::Writer& writer, float value) {
    if (!std::isfinite(value)) {
      writer.null();
      return;
    }
    writer.floating(widen_shortest(value));
  }
};

}  // namespace tx::records
