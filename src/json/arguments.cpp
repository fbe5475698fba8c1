/*
 * Reads a call's arguments into a Value and looks members up in it. Text kept by DeferredArguments
 * stays unparsed until value() runs read_call_arguments over it, which packs each member that is a
 * list of bytes. The lookups then work on a finished body, and each failure helper ends in
 * fail_argument, which throws ArgumentError.
 */
#include "json/arguments.h"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

namespace tx::json {
namespace {

// The list turned out to hold more than bytes: the bytes read so far become
// plain elements, followed by `element` and whatever is left of the list.
Value finish_as_plain_list(Reader& reader, const std::vector<std::uint8_t>& bytes, Value element) {
  Value list = Value::array();
  auto& elements = list.get_ref<Value::array_t&>();
  elements.reserve(bytes.size() + 1);
  for (const std::uint8_t byte : bytes) elements.emplace_back(std::uint64_t{byte});
  elements.push_back(std::move(element));
  while (reader.next_element()) elements.push_back(reader.read_value());
  return list;
}

// Reads one member's value. Beyond the runs of bytes it takes whole, the
// reader is asked what read_value() would ask, so errors and their positions
// are the same.
Value read_argument_value(Reader& reader) {
  if (reader.peek() != ValueKind::Array) return reader.read_value();
  reader.begin_array();
  std::vector<std::uint8_t> bytes;
  // Each pass takes a run of bytes, then next_element() moves to whatever ended it. For
  // [1,2,300,4] the bytes 1 and 2 are held when 300 turns up, and the list is rebuilt as four
  // plain elements.
  for (reader.read_byte_elements(bytes); reader.next_element(); reader.read_byte_elements(bytes)) {
    if (reader.peek() != ValueKind::Unsigned) return finish_as_plain_list(reader, bytes, reader.read_value());
    const std::uint64_t number = reader.read_unsigned();
    if (number > 0xFF) return finish_as_plain_list(reader, bytes, Value(number));
    bytes.push_back(static_cast<std::uint8_t>(number));
  }
  // An empty list stays an array rather than becoming an empty binary value.
  if (bytes.empty()) return Value::array();
  return Value::binary(std::move(bytes));
}

}  // namespace

DeferredArguments DeferredArguments::checked_text(std::string line, std::size_t offset,
                                                  std::size_t size) {
  DeferredArguments arguments;
  arguments.line_ = std::move(line);
  arguments.offset_ = offset;
  arguments.size_ = size;
  return arguments;
}

// Changes mutable members without a lock, so the first call must not overlap another on the same
// object.
const Value& DeferredArguments::value() const {
  if (size_ != 0) {
    TextReader reader(std::string_view(line_).substr(offset_, size_));
    // If this throws, the text and size_ are untouched and a later call reads again.
    value_ = read_call_arguments(reader);
    // The swap gives the line's memory back, which clear() need not do.
    std::string().swap(line_);
    size_ = 0;
  }
  return value_;
}

Value read_call_arguments(Reader& reader) {
  if (reader.peek() != ValueKind::Object) return reader.read_value();
  Value object = Value::object();
  auto& members = object.get_ref<Value::object_t&>();
  std::string key;
  // A repeated key keeps its last value: {"a":1,"a":2} gives 2.
  reader.begin_object();
  while (reader.next_key(key)) members.insert_or_assign(key, read_argument_value(reader));
  return object;
}

}  // namespace tx::json

namespace tx::json::detail {

// The pointer leads into the call's body and is good only while that body lives unchanged.
const Value* find_argument(const CallArguments& call, std::string_view key) {
  if (call.body == nullptr || !call.body->is_object()) return nullptr;
  const auto& members = call.body->get_ref<const Value::object_t&>();
  const auto found = members.find(key);
  return found == members.end() ? nullptr : &found->second;
}

void fail_argument(const CallArguments& call, std::string_view key, std::string_view cause) {
  throw ArgumentError(fmt::format("invalid args `{}` for command `{}`: {}", key, call.command, cause));
}

void fail_bytes_payload(const CallArguments& call, std::string_view key) {
  fail_argument(call, key,
                fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                            call.command, key));
}

void fail_missing_argument(const CallArguments& call, std::string_view key) {
  fail_argument(call, key, fmt::format("command {} missing required key {}", call.command, key));
}

}  // namespace tx::json::detail
