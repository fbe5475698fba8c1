/*
 * Takes typed numbers and booleans out of a parsed Value, copies Values and searches string lists.
 * The number and boolean functions all end in from_value<T> and add no check of their own; the
 * owned number forms just forward to the ref forms.
 */
#include "json/conversions.h"

#include <algorithm>
#include <cmath>

namespace tx::json {

std::uint8_t json_value_to_u8(Value value) { return json_value_ref_to_u8(value); }
std::uint8_t json_value_ref_to_u8(const Value& value) { return from_value<std::uint8_t>(value); }
std::uint16_t json_value_ref_to_u16(const Value& value) { return from_value<std::uint16_t>(value); }
std::uint32_t json_value_to_u32(Value value) { return json_value_ref_to_u32(value); }
std::uint32_t json_value_ref_to_u32(const Value& value) { return from_value<std::uint32_t>(value); }
std::uint64_t json_value_to_u64(Value value) { return json_value_ref_to_u64(value); }
std::uint64_t json_value_ref_to_u64(const Value& value) { return from_value<std::uint64_t>(value); }
std::int32_t json_value_to_i32(Value value) { return json_value_ref_to_i32(value); }
std::int32_t json_value_ref_to_i32(const Value& value) { return from_value<std::int32_t>(value); }
std::int64_t json_value_ref_to_i64(const Value& value) { return from_value<std::int64_t>(value); }
bool json_value_to_bool(Value value) { return from_value<bool>(value); }

// Recurses through arrays and objects and rebuilds them, since a float that must become null can
// sit at any depth: an array of 1.5 and infinity becomes [1.5, null].
Value copy_json_value(const Value& value) {
  switch (value.type()) {
    case Value::value_t::number_float:
      return std::isfinite(value.get<double>()) ? value : Value(nullptr);
    case Value::value_t::array: {
      Value copy = Value::array();
      // Filled through the underlying array type, so that room for all elements is reserved once.
      auto& elements = copy.get_ref<Value::array_t&>();
      elements.reserve(value.size());
      for (const Value& element : value.get_ref<const Value::array_t&>()) {
        elements.push_back(copy_json_value(element));
      }
      return copy;
    }
    case Value::value_t::object: {
      Value copy = Value::object();
      auto& members = copy.get_ref<Value::object_t&>();
      for (const auto& [key, member] : value.get_ref<const Value::object_t&>()) {
        // The source is walked in key order, so each member belongs at the end, and the hint
        // spares a search for its place.
        members.emplace_hint(members.end(), key, copy_json_value(member));
      }
      return copy;
    }
    default:
      return value;
  }
}

bool contains_text(std::span<const std::string> list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// A name present in both lists gets its position in first, which is searched before second. With
// three entries in first, a match at index 1 of second gives 3 + 1 = 4; no match gives nullopt.
std::optional<std::size_t> find_name_position(std::span<const std::string> first,
                                              std::span<const std::string> second,
                                              std::string_view name) {
  if (const auto found = std::find(first.begin(), first.end(), name); found != first.end()) {
    return static_cast<std::size_t>(found - first.begin());
  }
  if (const auto found = std::find(second.begin(), second.end(), name); found != second.end()) {
    return first.size() + static_cast<std::size_t>(found - second.begin());
  }
  return std::nullopt;
}

}  // namespace tx::json
