/*
 * Appends JSON text to a string owned by the caller, placing commas, line breaks and indentation
 * as it goes. Each value, key and opening bracket first passes through before_value, which decides
 * on a separator from has_element_, a stack with one entry per open container, and from
 * after_key_. The begin and end calls must therefore balance, and inside an object each value must
 * follow a key call. Strings are escaped and repaired on the way out, and doubles are laid out by
 * append_shortest_double.
 */
#include "json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include "json/utf8.h"

namespace tx::json {
namespace {

// What a byte needs when it is written inside a JSON string.
enum class ByteClass : std::uint8_t {
  Plain,      // copied as it is
  Escape,     // '"', '\\' or a control character
  MultiByte,  // starts (or wrongly continues) a multi-byte character: checked
};

// Classifying through a table lets append_escaped_string find the end of a plain run with one
// lookup per byte.
constexpr auto kByteClasses = [] {
  std::array<ByteClass, 256> classes{};
  for (unsigned value = 0; value < 256; ++value) {
    if (value < 0x20 || value == '"' || value == '\\') {
      classes[value] = ByteClass::Escape;
    } else if (value >= 0x80) {
      classes[value] = ByteClass::MultiByte;
    } else {
      classes[value] = ByteClass::Plain;
    }
  }
  return classes;
}();

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

void append_escape(std::string& out, unsigned char byte) {
  switch (byte) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  constexpr std::string_view kHex = "0123456789abcdef";
  const char escaped[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
  out.append(escaped, sizeof escaped);
}

void append_escaped_string(std::string& out, std::string_view text) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = cursor + text.size();
  out.push_back('"');
  while (cursor != end) {
    // Plain bytes are gathered and appended as one run; the loop then stops at the end or at a
    // byte that needs treatment.
    const auto* run = cursor;
    while (cursor != end && kByteClasses[*cursor] == ByteClass::Plain) ++cursor;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(cursor - run));
    if (cursor == end) break;
    if (kByteClasses[*cursor] == ByteClass::Escape) {
      append_escape(out, *cursor);
      ++cursor;
      continue;
    }
    // The scanner requires a lead byte of 0x80 or more, which holds because only MultiByte bytes
    // get this far.
    const auto sequence = detail::scan_utf8_sequence(cursor, end);
    if (sequence.valid) {
      out.append(reinterpret_cast<const char*>(cursor), sequence.length);
    } else {
      out += kReplacementCharacter;
    }
    cursor += sequence.length;
  }
  out.push_back('"');
}

}  // namespace

// The value must be finite, since the parsing below relies on an exponent mark being present. The
// sign is written first, so negative zero comes out as "-0.0".
void append_shortest_double(std::string& out, double value) {
  // The shortest round-trip digits come from the scientific form "d.ddde±x";
  // they are then laid out the way the codec writes floats.
  char scientific[32];
  const auto result = std::to_chars(std::begin(scientific), std::end(scientific), value,
                                    std::chars_format::scientific);
  std::string_view text(scientific, static_cast<std::size_t>(result.ptr - scientific));
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t exponent_mark = text.find('e');
  // A shortest round-trip double has at most 17 significant digits, so the buffer has room to
  // spare.
  char digits[24];
  std::size_t digit_count = 0;
  for (char c : text.substr(0, exponent_mark)) {
    if (c != '.') digits[digit_count++] = c;
  }
  int exponent10 = 0;
  std::string_view exponent_text = text.substr(exponent_mark + 1);
  // std::from_chars accepts a minus sign but not a plus, and would leave the exponent at 0.
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent10);

  // value = digits x 10^scale, and the decimal point stands after `point` digits.
  const int count = static_cast<int>(digit_count);
  // For 1500 the scientific form is "1.5e+03": the digits are 15, count is 2, scale is 3 - 1 = 2
  // and point is 4.
  const int scale = exponent10 - (count - 1);
  const int point = count + scale;
  const std::string_view all_digits(digits, digit_count);

  // Whole numbers: 1500 is written as 15, two zeros and ".0". The suffix keeps the text a float
  // when it is read back.
  if (scale >= 0 && point <= 16) {
    out += all_digits;
    out.append(static_cast<std::size_t>(scale), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    // The point falls inside the digits: 12.5 has digits 125 and point 2.
    out += all_digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += all_digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    // Small fractions: 0.00001 has point -4, so four zeros go between "0." and the digit. At 1e-6
    // point is -5 and the exponent form takes over.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += all_digits;
  } else {
    // One digit stands before the decimal point, hence the exponent point - 1. 1e16 has point 17
    // and gives "1e16", with neither a plus sign nor a fraction.
    out += all_digits.front();
    if (digit_count > 1) {
      out += '.';
      out += all_digits.substr(1);
    }
    out += 'e';
    char exponent[8];
    const auto written = std::to_chars(std::begin(exponent), std::end(exponent), point - 1);
    out.append(exponent, written.ptr);
  }
}

// Keeps a reference to the string, which must outlive the writer; text already in it stays in
// front.
Writer::Writer(std::string& out, Style style, KeyOrder key_order)
    : out_(out), style_(style), key_order_(key_order) {}

void Writer::before_value() {
  // The key has already placed the comma and the indentation, so its value follows directly.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At the top level nothing separates values, so consecutive ones would run together.
  if (has_element_.empty()) return;
  if (has_element_.back()) out_ += ',';
  has_element_.back() = true;
  if (style_ == Style::Indented) newline_and_indent();
}

void Writer::newline_and_indent() {
  out_ += '\n';
  out_.append(2 * has_element_.size(), ' ');
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  char digits[24];
  const auto result = std::to_chars(std::begin(digits), std::end(digits), value);
  out_.append(digits, result.ptr);
}

void Writer::signed_integer(std::int64_t value) {
  before_value();
  char digits[24];
  const auto result = std::to_chars(std::begin(digits), std::end(digits), value);
  out_.append(digits, result.ptr);
}

void Writer::floating(double value) {
  // Tested before before_value because null makes that call itself. Calling it twice would put a
  // comma between a key and its value.
  if (!std::isfinite(value)) {
    null();
    return;
  }
  before_value();
  append_shortest_double(out_, value);
}

void Writer::string(std::string_view text) {
  before_value();
  append_escaped_string(out_, text);
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  has_element_.push_back(false);
}

void Writer::key(std::string_view key) {
  before_value();
  append_escaped_string(out_, key);
  out_ += style_ == Style::Indented ? ": " : ":";
  // Set only after before_value has run for the key, so that the next value is the one to consume
  // it.
  after_key_ = true;
}

void Writer::end_object() {
  const bool had_element = has_element_.back();
  // Popped before the line break so that the closing brace is indented like the line that opened
  // the object. An empty object gets no break and stays "{}".
  has_element_.pop_back();
  if (had_element && style_ == Style::Indented) newline_and_indent();
  out_ += '}';
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  has_element_.push_back(false);
}

void Writer::end_array() {
  const bool had_element = has_element_.back();
  has_element_.pop_back();
  if (had_element && style_ == Style::Indented) newline_and_indent();
  out_ += ']';
}

// Recurses once per nesting level. The parameter hides the method's name, hence the calls through
// this->value.
void Writer::value(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      null();
      return;
    case Value::value_t::boolean:
      boolean(value.get<bool>());
      return;
    case Value::value_t::number_unsigned:
      unsigned_integer(value.get<std::uint64_t>());
      return;
    case Value::value_t::number_integer:
      signed_integer(value.get<std::int64_t>());
      return;
    case Value::value_t::number_float:
      floating(value.get<double>());
      return;
    case Value::value_t::string:
      string(value.get_ref<const std::string&>());
      return;
    case Value::value_t::array:
      begin_array();
      for (const Value& element : value.get_ref<const Value::array_t&>()) this->value(element);
      end_array();
      return;
    case Value::value_t::object:
      begin_object();
      for (const auto& [name, member] : value.get_ref<const Value::object_t&>()) {
        key(name);
        this->value(member);
      }
      end_object();
      return;
    // JSON has no binary type, so the bytes are written as an array of numbers from 0 to 255.
    case Value::value_t::binary:
      begin_array();
      for (std::uint8_t byte : value.get_binary()) unsigned_integer(byte);
      end_array();
      return;
  }
}

// The text is neither checked, escaped nor re-indented, so the caller must pass exactly one
// complete JSON value.
void Writer::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
}

}  // namespace tx::json
