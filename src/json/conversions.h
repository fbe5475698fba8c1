// Single numbers, booleans and values taken out of a JSON value, with the
// codec's error texts (json::Error), and the two exact-match list searches.
// The owned forms consume their value; the ref forms read it in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/json.h"

namespace tx::json {

std::uint8_t json_value_to_u8(Value value);
std::uint8_t json_value_ref_to_u8(const Value& value);
std::uint16_t json_value_ref_to_u16(const Value& value);
std::uint32_t json_value_to_u32(Value value);
std::uint32_t json_value_ref_to_u32(const Value& value);
std::uint64_t json_value_to_u64(Value value);
std::uint64_t json_value_ref_to_u64(const Value& value);
std::int32_t json_value_to_i32(Value value);
std::int32_t json_value_ref_to_i32(const Value& value);
std::int64_t json_value_ref_to_i64(const Value& value);
bool json_value_to_bool(Value value);

// A deep copy in which every infinite or not-a-number float has become null,
// as it would be written.
Value copy_json_value(const Value& value);

// Any codec type as a free-form value: what the writer would emit, parsed back
// (records keep their values; object keys end up in byte order).
template <class T, class C = Codec<T>>
Value to_json_value(const T& value) {
  return parse_value(to_text<T, C>(value));
}
inline Value to_json_value(const Value& value) { return copy_json_value(value); }

// Whether `list` holds an entry equal to `text` (same length and bytes).
bool contains_text(std::span<const std::string> list, std::string_view text);

// The position, counted from 0 across `first` then `second`, of the first
// entry equal to `name`.
std::optional<std::size_t> find_name_position(std::span<const std::string> first,
                                              std::span<const std::string> second,
                                              std::string_view name);

}  // namespace tx::json
