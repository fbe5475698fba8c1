// The free-form JSON value and the kinds a reader can meet.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

namespace tx::json {

// A free-form JSON value. Objects are ordered maps: keys are held once, in
// ascending byte order, and the last of repeated keys in parsed text wins.
using Value = nlohmann::json;

enum class ValueKind : std::uint8_t {
  Null,
  Boolean,
  Unsigned,  // a non-negative integer
  Signed,    // a negative integer
  Float,     // any number written with a fraction or an exponent
  String,
  Array,
  Object,
};

}  // namespace tx::json
