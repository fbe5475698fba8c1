// A pull reader over either a parsed JSON value (IPC arguments) or JSON text
// (stored files). Codecs read through this one interface, so every record has
// a single reading path whatever its source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.h"

namespace tx::json {

class Reader {
 public:
  virtual ~Reader() = default;

  // The kind of the value at the cursor, without consuming it.
  virtual ValueKind peek() = 0;

  // Each consumes one value of the kind peek() reported.
  virtual void read_null() = 0;
  virtual bool read_bool() = 0;
  virtual std::uint64_t read_unsigned() = 0;
  virtual std::int64_t read_signed() = 0;
  virtual double read_float() = 0;
  virtual std::string read_string() = 0;

  // begin_array(); while (next_element()) { read one value }
  // next_element() returns false once the closing bracket is consumed.
  virtual void begin_array() = 0;
  virtual bool next_element() = 0;
  // Called by a record read from an array after its last field: elements left
  // over fail ("invalid length {}, expected fewer elements in array" from a
  // value; "trailing comma"/"trailing characters" from text).
  virtual void end_fixed_array() = 0;

  // begin_object(); while (next_key(key)) { read the value of key }
  // next_key() returns false once the closing brace is consumed.
  virtual void begin_object() = 0;
  virtual bool next_key(std::string& key) = 0;

  virtual void skip_value() = 0;
  // Skips the value at the cursor as skip_value() does, with the same checks
  // and errors, and gives the text it spans. Only a text reader has one:
  // the others fail.
  virtual std::string_view skip_value_text();
  // The value at the cursor as a free-form value (copied deeply).
  virtual Value read_value() = 0;
  // The bytes of a list kept packed (see read_call_arguments) at the cursor,
  // consumed; null for anything else, which is left in place.
  virtual const std::vector<std::uint8_t>* take_packed_bytes() { return nullptr; }
  // Inside a list, after begin_array() or an element: appends the elements
  // that come next while each is an integer from 0 to 255 and consumes them,
  // as next_element() and read_unsigned() would. Whatever else comes is left
  // for those to read, so errors stay the same. A reader may take none.
  virtual void read_byte_elements(std::vector<std::uint8_t>& /*out*/) {}

  // True for text: keys come in text order and may repeat.
  virtual bool reads_text() const = 0;

  // Throws Error with the message; a text reader appends
  // " at line {} column {}" for where reading stopped.
  [[noreturn]] void fail(const std::string& message) {
    throw_error(message);
    std::unreachable();  // lets callers rely on [[noreturn]] through the base class
  }

 private:
  [[noreturn]] virtual void throw_error(const std::string& message) = 0;
};

// Reads a parsed value; objects are visited in the value's (sorted) key order.
// A binary value (a list of bytes kept packed, see read_call_arguments) is
// read as the list of its bytes, and read_value() gives it back as that list.
class ValueReader final : public Reader {
 public:
  explicit ValueReader(const Value& root);
  // The reader points into the value, which must outlive it.
  explicit ValueReader(Value&&) = delete;

  ValueKind peek() override;
  void read_null() override;
  bool read_bool() override;
  std::uint64_t read_unsigned() override;
  std::int64_t read_signed() override;
  double read_float() override;
  std::string read_string() override;
  void begin_array() override;
  bool next_element() override;
  void end_fixed_array() override;
  void begin_object() override;
  bool next_key(std::string& key) override;
  void skip_value() override;
  Value read_value() override;
  const std::vector<std::uint8_t>* take_packed_bytes() override;
  bool reads_text() const override { return false; }

 private:
  [[noreturn]] void throw_error(const std::string& message) override;

  // An open container and the next of its entries to visit.
  struct Frame {
    const Value::array_t* array = nullptr;  // null for an object or packed bytes
    const Value::binary_t* bytes = nullptr;  // a list of bytes kept packed
    std::size_t next_index = 0;
    Value::object_t::const_iterator next_member;
    Value::object_t::const_iterator end_member;
    std::size_t length() const;  // of a list
  };

  const Value& at_cursor() const;

  const Value* current_;  // the value at the cursor, or null between entries
  std::vector<Frame> frames_;
  Value byte_;  // the element of packed bytes at the cursor
};

// Reads JSON text in text order; syntax errors and codec errors carry the
// line and column (both from 1, columns in bytes) where reading stopped: the
// last character consumed, or the offending character when it was only looked
// at. A key's ':' is consumed with its value, so an error about the key itself
// (unknown, duplicate) points at the key's closing quote.
class TextReader final : public Reader {
 public:
  explicit TextReader(std::string_view text);

  ValueKind peek() override;
  void read_null() override;
  bool read_bool() override;
  std::uint64_t read_unsigned() override;
  std::int64_t read_signed() override;
  double read_float() override;
  std::string read_string() override;
  void begin_array() override;
  bool next_element() override;
  void end_fixed_array() override;
  void begin_object() override;
  bool next_key(std::string& key) override;
  void skip_value() override;
  std::string_view skip_value_text() override;
  Value read_value() override;
  void read_byte_elements(std::vector<std::uint8_t>& out) override;
  bool reads_text() const override { return true; }

  // After the top-level value: only white space may follow ("trailing characters").
  void finish();

 private:
  [[noreturn]] void throw_error(const std::string& message) override;

  // A number is scanned once when peeked and kept until it is consumed.
  struct ScannedNumber {
    std::size_t start = std::string_view::npos;
    std::size_t end = 0;
    ValueKind kind = ValueKind::Null;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0;
  };

  // Pays the ':' owed after a key, then skips white space before a value.
  void start_value();
  void skip_whitespace();
  const ScannedNumber& scan_number();
  void take_number(ValueKind kind);
  void parse_literal(std::string_view literal);
  // Reads the string at the cursor (its opening quote) into `out`.
  void parse_string(std::string& out);
  // The run of byte values (0 to 255, written plainly) at the cursor of an
  // open array, each handed to `take`; stops before anything else.
  template <class Take>
  void take_byte_elements(Take take);
  void parse_unicode_escape(std::size_t& cursor, std::string& out);
  unsigned parse_hex_quad(std::size_t& cursor);
  void open_container(char bracket);
  bool next_in_container(char closing, std::string_view eof_text, std::string_view separator_text);

  // `consumed` characters were read: the position is that of the last one.
  [[noreturn]] void fail_after(std::size_t consumed, std::string_view message);
  // The character at the cursor is at fault: the position is its own.
  [[noreturn]] void fail_at_cursor(std::string_view message);

  std::string_view text_;
  std::size_t pos_ = 0;
  // Per open container: whether an element (or member) was read already.
  std::vector<bool> container_started_;
  bool colon_owed_ = false;
  ScannedNumber number_;
  // Scratch for strings that are skipped or described.
  std::string scratch_;
};

// Describes the value at the cursor for the "found" part of an error text:
// null, boolean `true`, integer `5`, floating point `2.5`, string "x",
// sequence, map. Scalars are consumed; a container is left in place, so an
// error raised next points at where the container starts.
std::string describe_unexpected(Reader& reader);

// Fails with "invalid type: {found}, expected {expected}".
[[noreturn]] void fail_invalid_type(Reader& reader, std::string_view expected);

}  // namespace tx::json
