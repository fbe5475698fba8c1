/*
 * Reads primitives, paths and the openings of containers from a Reader, and turns a wrong kind or
 * an out-of-range number into an error text. Each read peeks at the kind before it takes the
 * value; on a mismatch fail_invalid_type has describe_unexpected name what was found. The pair
 * helpers belong in a fixed order: begin_pair, next_pair_element before each element, then
 * end_pair. Codec targets are assigned last, so a failed read leaves them as they were.
 */
#include "json/codec.h"

#include <fmt/format.h>

#include "json/messages.h"

namespace tx::json {

// Scalars are consumed so that their value can be quoted, while an array or object is named from
// the peek alone. Call it only on the way to an error, since the value may be gone from the reader
// afterwards.
std::string describe_unexpected(Reader& reader) {
  switch (reader.peek()) {
    case ValueKind::Null:
      reader.read_null();
      return "null";
    case ValueKind::Boolean:
      return fmt::format("boolean `{}`", reader.read_bool());
    case ValueKind::Unsigned:
      return fmt::format("integer `{}`", reader.read_unsigned());
    case ValueKind::Signed:
      return fmt::format("integer `{}`", reader.read_signed());
    case ValueKind::Float:
      return detail::describe_float(reader.read_float());
    case ValueKind::String:
      return detail::describe_string(reader.read_string());
    case ValueKind::Array:
      return "sequence";
    case ValueKind::Object:
      return "map";
  }
  return "null";
}

void fail_invalid_type(Reader& reader, std::string_view expected) {
  const std::string found = describe_unexpected(reader);
  reader.fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

namespace detail {

// A Signed value is refused without a comparison, which relies on the reader giving that kind to
// negative integers only. The cases without a return rely on fail not returning. With max 255 and
// expected "u8", both 300 and -1 are an invalid value, and 1.5 is an invalid type.
std::uint64_t read_unsigned_at_most(Reader& reader, std::uint64_t max, std::string_view expected) {
  switch (reader.peek()) {
    case ValueKind::Unsigned: {
      const std::uint64_t value = reader.read_unsigned();
      if (value > max) reader.fail(fmt::format("invalid value: integer `{}`, expected {}", value, expected));
      return value;
    }
    case ValueKind::Signed:
      reader.fail(fmt::format("invalid value: integer `{}`, expected {}", reader.read_signed(), expected));
    default:
      fail_invalid_type(reader, expected);
  }
}

std::int64_t read_signed_between(Reader& reader, std::int64_t min, std::int64_t max,
                                 std::string_view expected) {
  switch (reader.peek()) {
    case ValueKind::Unsigned: {
      const std::uint64_t value = reader.read_unsigned();
      // Compared as unsigned, so a number above the int64 range cannot wrap to a negative one and
      // pass; max must not be negative. For i32, 3000000000 exceeds 2147483647 and fails.
      if (value > static_cast<std::uint64_t>(max)) {
        reader.fail(fmt::format("invalid value: integer `{}`, expected {}", value, expected));
      }
      return static_cast<std::int64_t>(value);
    }
    case ValueKind::Signed: {
      const std::int64_t value = reader.read_signed();
      // Only the lower bound is tested: Signed values are taken to be negative, so they cannot
      // exceed max.
      if (value < min) reader.fail(fmt::format("invalid value: integer `{}`, expected {}", value, expected));
      return value;
    }
    default:
      fail_invalid_type(reader, expected);
  }
}

void begin_sequence(Reader& reader) {
  if (reader.peek() != ValueKind::Array) fail_invalid_type(reader, "a sequence");
  reader.begin_array();
}

void begin_map(Reader& reader) {
  if (reader.peek() != ValueKind::Object) fail_invalid_type(reader, "a map");
  reader.begin_object();
}

namespace {
constexpr std::string_view kPairExpected = "a tuple of size 2";
}  // namespace

// Separate from begin_sequence so that the error asks for a tuple of size 2 and not for a
// sequence.
void begin_pair(Reader& reader) {
  if (reader.peek() != ValueKind::Array) fail_invalid_type(reader, kPairExpected);
  reader.begin_array();
}

void next_pair_element(Reader& reader, std::size_t index) {
  // index is also the number of elements already read, so [5] fails at index 1 with "invalid
  // length 1, expected a tuple of size 2".
  if (!reader.next_element()) reader.fail(fmt::format("invalid length {}, expected {}", index, kPairExpected));
}

void end_pair(Reader& reader) { reader.end_fixed_array(); }

}  // namespace detail

void Codec<bool>::read(Reader& reader, bool& out) {
  if (reader.peek() != ValueKind::Boolean) fail_invalid_type(reader, "a boolean");
  out = reader.read_bool();
}

void Codec<double>::read(Reader& reader, double& out) {
  switch (reader.peek()) {
    case ValueKind::Unsigned:
      // Above 2^53 not every integer has an exact double, so a large one may be rounded.
      out = static_cast<double>(reader.read_unsigned());
      return;
    case ValueKind::Signed:
      out = static_cast<double>(reader.read_signed());
      return;
    case ValueKind::Float:
      out = reader.read_float();
      return;
    default:
      fail_invalid_type(reader, "f64");
  }
}

void Codec<std::string>::read(Reader& reader, std::string& out) {
  if (reader.peek() != ValueKind::String) fail_invalid_type(reader, "a string");
  out = reader.read_string();
}

void PathCodec::read(Reader& reader, std::string& out) {
  if (reader.peek() != ValueKind::String) fail_invalid_type(reader, "a string");
  std::string text = reader.read_string();
  if (text.find('\0') != std::string::npos)
    reader.fail(fmt::format("invalid value: {}, expected a path without NUL characters",
                            detail::describe_string(text)));
  out = std::move(text);
}

}  // namespace tx::json
