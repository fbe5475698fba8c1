// Writes compact (or indented) JSON text straight into a byte buffer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace tx::json {

enum class Style : std::uint8_t {
  Compact,   // no white space at all
  Indented,  // two spaces per level, ": " after keys, "[]"/"{}" when empty
};

// The order in which a record's keys are written: as its field table
// declares them, or ascending by their bytes (the canonical form, in which
// free-form values already hold theirs).
enum class KeyOrder : std::uint8_t { Declared, Bytes };

class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::Compact,
                  KeyOrder key_order = KeyOrder::Declared);

  void null();
  void boolean(bool value);
  void unsigned_integer(std::uint64_t value);
  void signed_integer(std::int64_t value);
  // Shortest text that reads back to the same double; non-finite values as null.
  void floating(double value);
  // Escapes '"', '\\' and control characters; invalid UTF-8 becomes U+FFFD.
  void string(std::string_view text);

  void begin_object();
  void key(std::string_view key);
  void end_object();
  void begin_array();
  void end_array();

  // A free-form value, object keys in their held (sorted) order.
  void value(const Value& value);
  // Text that is already JSON, written as it stands.
  void raw(std::string_view json_text);

  std::string& buffer() { return out_; }
  Style style() const { return style_; }
  KeyOrder key_order() const { return key_order_; }

 private:
  void before_value();
  void newline_and_indent();

  std::string& out_;
  Style style_;
  KeyOrder key_order_;
  // One entry per open container: whether it holds an element yet.
  std::vector<bool> has_element_;
  bool after_key_ = false;
};

// Appends the text of a double in the codec's shortest form ("1.0", "0.1",
// "1e16", "1.5e-7"); the caller handles non-finite values.
void append_shortest_double(std::string& out, double value);

}  // namespace tx::json
