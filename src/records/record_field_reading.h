// Reading helpers that the records' named readers share: the key matcher that
// tells which field a key names, and the integer takers for the value of a
// key just matched. The record engine applies the same rules to every member
// of these widths; the takers serve code that reads one field by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "json/json.h"

namespace tx::records {

// The position, in declaration order, of the field whose key equals `key`
// byte for byte; none for a key the record does not declare.
template <json::JsonRecord R>
std::optional<std::size_t> find_field_position(std::string_view key) {
  const auto fields = json::record_schema<R>().fields;
  for (std::size_t position = 0; position < fields.size(); ++position) {
    if (fields[position].key == key) return position;
  }
  return std::nullopt;
}

// A non-negative integer; a negative one is an invalid value, a float (even a
// whole one) or another kind an invalid type; errors expect "u64".
inline std::uint64_t take_u64_field(json::Reader& reader) {
  std::uint64_t value = 0;
  json::Codec<std::uint64_t>::read(reader, value);
  return value;
}

// An integer within the signed 64-bit range; a larger one is an invalid value,
// a float or another kind an invalid type; errors expect "i64".
inline std::int64_t take_i64_field(json::Reader& reader) {
  std::int64_t value = 0;
  json::Codec<std::int64_t>::read(reader, value);
  return value;
}

}  // namespace tx::records
