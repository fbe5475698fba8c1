/*
 * Turns the JSON form of an enum case into the index of its name, which Codec<E> casts to the enum
 * value, so names must list the cases in value order. The string form and the object form both end
 * in find_case.
 */
#include "json/enum.h"

#include <algorithm>

#include <fmt/format.h>

#include "json/messages.h"

namespace tx::json::detail {
namespace {

std::size_t find_case(Reader& reader, std::span<const std::string_view> names, std::string_view name) {
  const auto found = std::find(names.begin(), names.end(), name);
  if (found == names.end()) {
    reader.fail(fmt::format("unknown variant `{}`, expected {}", name,
                            expected_names(names, "there are no variants")));
  }
  return static_cast<std::size_t>(found - names.begin());
}

}  // namespace

std::size_t read_enum_index(Reader& reader, std::span<const std::string_view> names) {
  switch (reader.peek()) {
    case ValueKind::String:
      return find_case(reader, names, reader.read_string());
    case ValueKind::Object: {
      // The object form is rare; taking it whole lets its key count be
      // checked first, from text as from a value.
      const Value object = reader.read_value();
      const auto& members = object.get_ref<const Value::object_t&>();
      if (members.size() != 1) reader.fail("invalid value: map, expected map with a single key");
      const auto& [name, payload] = *members.begin();
      // Looked up before the payload is checked, so an unknown name is the error reported when
      // both are wrong.
      const std::size_t index = find_case(reader, names, name);
      if (!payload.is_null()) {
        // The main reader has already taken the object, so a second one over the payload describes
        // it: {"skip":5} gives "invalid type: integer `5`, expected unit".
        ValueReader payload_reader(payload);
        reader.fail(fmt::format("invalid type: {}, expected unit", describe_unexpected(payload_reader)));
      }
      return index;
    }
    default:
      fail_invalid_type(reader, "string or map");
  }
}

}  // namespace tx::json::detail
