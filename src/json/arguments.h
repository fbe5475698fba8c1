// Taking a command's arguments out of the call, each by its key, with the
// exact texts of the argument errors.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/text_error.h"
#include "json/json.h"

namespace tx::json {

// The wrapped failure the interface receives:
// "invalid args `{key}` for command `{command}`: {cause}".
class ArgumentError : public TextError {
 public:
  explicit ArgumentError(const std::string& message) : TextError(message) {}
};

// A call's arguments: a value, or JSON text already checked by a reader
// (skip_value_text) and read on first use. Calls are read on one thread and
// run on many: read where it runs, a call's arguments cost the reading
// thread only the check.
class DeferredArguments {
 public:
  DeferredArguments() = default;
  DeferredArguments(Value value) : value_(std::move(value)) {}  // NOLINT: a value is its own form
  // The text is `line`'s bytes from `offset` on, `size` of them.
  static DeferredArguments checked_text(std::string line, std::size_t offset, std::size_t size);

  // Reads the text the first time (a failure to hold the value is thrown
  // then, as std::bad_alloc); the value stays with this object.
  const Value& value() const;

 private:
  mutable Value value_;
  mutable std::string line_;
  std::size_t offset_ = 0;
  mutable std::size_t size_ = 0;  // 0 once read
};

struct CallArguments {
  std::string_view command;
  const Value* body = nullptr;  // the arguments object; a non-object holds no keys
  bool bytes_payload = false;   // the call carried raw bytes instead of JSON
};

namespace detail {
// The value under key, or null when absent (or the body holds no keys).
const Value* find_argument(const CallArguments& call, std::string_view key);
[[noreturn]] void fail_argument(const CallArguments& call, std::string_view key,
                                std::string_view cause);
[[noreturn]] void fail_bytes_payload(const CallArguments& call, std::string_view key);
[[noreturn]] void fail_missing_argument(const CallArguments& call, std::string_view key);
}  // namespace detail

// Reads the arguments object of a call. A member that is a list of integers
// from 0 to 255 (file content sent as bytes) is kept packed, one byte per
// element, where a plain list costs a 16-byte value per element: a 50 MiB
// write would otherwise hold some 800 MB. ValueReader reads a packed list as
// the same list, so argument readers and their error texts see no difference.
// Anything but an object is read as it is.
Value read_call_arguments(Reader& reader);

// The "args" of a call line, read with read_call_arguments.
struct CallArgumentsCodec {
  static void read(Reader& reader, Value& out) { out = read_call_arguments(reader); }
  static void write(Writer& writer, const Value& value) { writer.value(value); }
};

// The "args" of a call line left as its text, checked: the view points into
// the text being read (for DeferredArguments::checked_text).
struct CheckedArgumentsTextCodec {
  static void read(Reader& reader, std::string_view& out) { out = reader.skip_value_text(); }
  static void write(Writer& writer, std::string_view text) { writer.raw(text); }
};

template <class T, class C = Codec<T>>
T required_argument(const CallArguments& call, std::string_view key) {
  if (call.bytes_payload) detail::fail_bytes_payload(call, key);
  const Value* value = detail::find_argument(call, key);
  if (value == nullptr) detail::fail_missing_argument(call, key);
  try {
    return from_value<T, C>(*value);
  } catch (const Error& error) {
    detail::fail_argument(call, key, error.text());
  }
}

template <class T, class C = Codec<T>>
std::optional<T> optional_argument(const CallArguments& call, std::string_view key) {
  if (call.bytes_payload) detail::fail_bytes_payload(call, key);
  const Value* value = detail::find_argument(call, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  try {
    return from_value<T, C>(*value);
  } catch (const Error& error) {
    detail::fail_argument(call, key, error.text());
  }
}

}  // namespace tx::json
