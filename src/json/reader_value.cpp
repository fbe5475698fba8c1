/*
 * Walks an already parsed value through the same pull interface as text. The cursor points at the
 * value to read next; each read clears it, and stepping the innermost open container sets it
 * again, so a second read without a step throws std::logic_error. Containers are visited in place,
 * not copied, so the value must stay unchanged while it is read. A packed list of bytes passes for
 * an ordinary array.
 */
#include "json/reader.h"

#include <stdexcept>

#include <fmt/format.h>

#include "json/error.h"

namespace tx::json {

std::string_view Reader::skip_value_text() {
  throw std::logic_error("json::Reader: only a text reader gives the text of a value");
}

ValueReader::ValueReader(const Value& root) : current_(&root) {}

const Value& ValueReader::at_cursor() const {
  if (current_ == nullptr) throw std::logic_error("json::ValueReader: no value at the cursor");
  return *current_;
}

ValueKind ValueReader::peek() {
  const Value& value = at_cursor();
  switch (value.type()) {
    case Value::value_t::boolean:
      return ValueKind::Boolean;
    case Value::value_t::number_unsigned:
      return ValueKind::Unsigned;
    case Value::value_t::number_integer:
      // A value built in code may hold a non-negative number as signed.
      return value.get<std::int64_t>() < 0 ? ValueKind::Signed : ValueKind::Unsigned;
    case Value::value_t::number_float:
      return ValueKind::Float;
    case Value::value_t::string:
      return ValueKind::String;
    // Codecs see packed bytes as a plain list and need no case for them.
    case Value::value_t::array:
    case Value::value_t::binary:
      return ValueKind::Array;
    case Value::value_t::object:
      return ValueKind::Object;
    case Value::value_t::null:
    case Value::value_t::discarded:
      break;
  }
  return ValueKind::Null;
}

void ValueReader::read_null() {
  // Called only for its check that there is a value to consume.
  at_cursor();
  current_ = nullptr;
}

bool ValueReader::read_bool() {
  const bool value = at_cursor().get<bool>();
  current_ = nullptr;
  return value;
}

std::uint64_t ValueReader::read_unsigned() {
  const Value& value = at_cursor();
  current_ = nullptr;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Reached when a non-negative number is stored as signed, which peek() reports as Unsigned.
  return static_cast<std::uint64_t>(value.get<std::int64_t>());
}

std::int64_t ValueReader::read_signed() {
  const std::int64_t value = at_cursor().get<std::int64_t>();
  current_ = nullptr;
  return value;
}

double ValueReader::read_float() {
  const double value = at_cursor().get<double>();
  current_ = nullptr;
  return value;
}

std::string ValueReader::read_string() {
  std::string value = at_cursor().get_ref<const std::string&>();
  current_ = nullptr;
  return value;
}

void ValueReader::begin_array() {
  const Value& value = at_cursor();
  if (value.is_binary()) {
    frames_.push_back(Frame{.bytes = &value.get_binary()});
  } else {
    frames_.push_back(Frame{.array = &value.get_ref<const Value::array_t&>()});
  }
  current_ = nullptr;
}

std::size_t ValueReader::Frame::length() const {
  return array != nullptr ? array->size() : bytes->size();
}

bool ValueReader::next_element() {
  // This reference holds only within the call: opening a nested container can grow frames_ and
  // move its entries.
  Frame& frame = frames_.back();
  if (frame.next_index < frame.length()) {
    if (frame.bytes != nullptr) {
      // Packed bytes hold no Value to point at, so each is put in this one slot, which the next
      // byte overwrites. The unsigned type makes peek() report Unsigned.
      byte_ = std::uint64_t{(*frame.bytes)[frame.next_index++]};
      current_ = &byte_;
    } else {
      current_ = &(*frame.array)[frame.next_index++];
    }
    return true;
  }
  frames_.pop_back();
  return false;
}

void ValueReader::end_fixed_array() {
  const Frame& frame = frames_.back();
  if (frame.next_index < frame.length()) {
    // Reports the whole list's length: two fields read from three elements say 3.
    fail(fmt::format("invalid length {}, expected fewer elements in array", frame.length()));
  }
  frames_.pop_back();
}

void ValueReader::begin_object() {
  const auto& members = at_cursor().get_ref<const Value::object_t&>();
  frames_.push_back(Frame{.next_member = members.begin(), .end_member = members.end()});
  current_ = nullptr;
}

bool ValueReader::next_key(std::string& key) {
  Frame& frame = frames_.back();
  if (frame.next_member != frame.end_member) {
    key.assign(frame.next_member->first);
    current_ = &frame.next_member->second;
    // Advanced before the value is read, so the frame is ready for the next key once a nested
    // container closes.
    ++frame.next_member;
    return true;
  }
  frames_.pop_back();
  return false;
}

void ValueReader::skip_value() {
  at_cursor();
  // Drops a whole subtree in one step; what lies inside is not visited.
  current_ = nullptr;
}

namespace {

// Packed bytes are how arguments are held, not a kind of JSON value: a copy
// handed out as a free-form value holds them as the plain list.
void unpack_bytes(Value& value) {
  if (value.is_binary()) {
    Value list = Value::array();
    auto& elements = list.get_ref<Value::array_t&>();
    elements.reserve(value.get_binary().size());
    for (const std::uint8_t byte : value.get_binary()) elements.emplace_back(std::uint64_t{byte});
    // Replaces the value only after the loop, which still reads the bytes from it.
    value = std::move(list);
  } else if (value.is_array()) {
    for (Value& element : value.get_ref<Value::array_t&>()) unpack_bytes(element);
  } else if (value.is_object()) {
    for (auto& member : value.get_ref<Value::object_t&>()) unpack_bytes(member.second);
  }
}

}  // namespace

Value ValueReader::read_value() {
  // Unpacking rewrites lists in place, so it works on a copy and the value being read keeps its
  // packed form.
  Value copy = at_cursor();
  current_ = nullptr;
  unpack_bytes(copy);
  return copy;
}

const std::vector<std::uint8_t>* ValueReader::take_packed_bytes() {
  const Value& value = at_cursor();
  // The cursor stays put here, so the caller can still read the value in the usual way.
  if (!value.is_binary()) return nullptr;
  current_ = nullptr;
  // Points into the value being read, with no copy made, so it must not outlive that value.
  return &value.get_binary();
}

void ValueReader::throw_error(const std::string& message) { throw Error(message); }

}  // namespace tx::json
