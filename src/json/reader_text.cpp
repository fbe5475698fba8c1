/*
 * Turns JSON text into typed values in one forward pass, with a single offset into the text as the
 * cursor. A caller peeks at the next value and calls the matching read; containers are opened,
 * then stepped through until the step returns false, and finish() refuses leftovers. Three pieces
 * of state link the calls: a colon still owed after a key, a number scanned by peek() and kept
 * until it is taken, and a stack telling whether each open container has had an entry. Bad text
 * throws Error with a position, while a read that does not fit the cursor can throw
 * std::logic_error.
 */
#include "json/reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "json/error.h"
#include "json/json.h"
#include "json/utf8.h"

namespace tx::json {
namespace {

// Containers nested deeper than this fail, so that hostile text cannot
// exhaust the stack of the recursive readers.
constexpr std::size_t kMaxDepth = 128;

constexpr bool is_whitespace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes that end a run of characters copied straight out of a string.
constexpr auto kStringStops = [] {
  std::array<bool, 256> stops{};
  for (unsigned value = 0; value < 256; ++value) {
    // Bytes from 0x80 up also stop a run, because they must be checked as UTF-8 before they are
    // copied.
    stops[value] = value < 0x20 || value == '"' || value == '\\' || value >= 0x80;
  }
  return stops;
}();

constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Adds a decimal digit to an exponent, saturating far beyond any double's range.
constexpr std::int64_t saturating_exponent(std::int64_t exponent, char digit) {
  constexpr std::int64_t kCeiling = 1'000'000'000;
  // The largest step is from 999,999,999 to 9,999,999,999, which fits in 64 bits; the digit after
  // that returns the ceiling, so long exponents cannot overflow.
  return exponent >= kCeiling ? kCeiling : exponent * 10 + (digit - '0');
}

}  // namespace

TextReader::TextReader(std::string_view text) : text_(text) {}

// Position --------------------------------------------------------------------

void TextReader::fail_after(std::size_t consumed, std::string_view message) {
  // Counting lines only here keeps the reading loops free of bookkeeping.
  const std::string_view before = text_.substr(0, std::min(consumed, text_.size()));
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column =
      line_start == std::string_view::npos ? before.size() : before.size() - line_start - 1;
  throw Error(fmt::format("{} at line {} column {}", message, line, column));
}

void TextReader::fail_at_cursor(std::string_view message) {
  // Counts the offending character as consumed so that the column is its own; at the end of the
  // text there is none, and the position stays on the last character.
  fail_after(std::min(pos_ + 1, text_.size()), message);
}

void TextReader::throw_error(const std::string& message) { fail_after(pos_, message); }

// White space and separators --------------------------------------------------

void TextReader::skip_whitespace() {
  while (pos_ < text_.size() && is_whitespace(text_[pos_])) ++pos_;
}

void TextReader::start_value() {
  skip_whitespace();
  // The colon is paid once, so peek() followed by a read is fine: the second call finds nothing
  // owed and only skips white space.
  if (!colon_owed_) return;
  if (pos_ == text_.size()) fail_at_cursor("EOF while parsing an object");
  if (text_[pos_] != ':') fail_at_cursor("expected `:`");
  ++pos_;
  colon_owed_ = false;
  skip_whitespace();
}

ValueKind TextReader::peek() {
  start_value();
  if (pos_ == text_.size()) fail_at_cursor("EOF while parsing a value");
  // The first character settles every kind but a number's; the rest of a literal or string is
  // checked only when it is read.
  switch (text_[pos_]) {
    case 'n': return ValueKind::Null;
    case 't':
    case 'f': return ValueKind::Boolean;
    case '"': return ValueKind::String;
    case '[': return ValueKind::Array;
    case '{': return ValueKind::Object;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      // A number needs its full scan here, since 5 is Unsigned, -5 is Signed and 5.0 is Float; a
      // malformed one therefore fails at the peek.
      return scan_number().kind;
    default:
      fail_at_cursor("expected value");
  }
}

// Literals --------------------------------------------------------------------

void TextReader::parse_literal(std::string_view literal) {
  ++pos_;  // the first letter was peeked already
  for (char expected : literal.substr(1)) {
    if (pos_ == text_.size()) fail_after(pos_, "EOF while parsing a value");
    // The cursor moves before the comparison, so the wrong letter is the one reported: `trux`
    // fails at column 4.
    if (text_[pos_++] != expected) fail_after(pos_, "expected ident");
  }
}

void TextReader::read_null() {
  start_value();
  parse_literal("null");
}

bool TextReader::read_bool() {
  start_value();
  // Relies on peek() having reported a Boolean: the first letter alone picks the literal, and
  // parse_literal() does not check it again.
  const bool value = text_[pos_] == 't';
  parse_literal(value ? std::string_view("true") : std::string_view("false"));
  return value;
}

// Numbers ---------------------------------------------------------------------

const TextReader::ScannedNumber& TextReader::scan_number() {
  // The scan is keyed by its start offset, so peek() and the read after it share one pass over the
  // digits; npos marks that no scan is kept.
  if (number_.start == pos_) return number_;
  std::size_t cursor = pos_;
  // Past the end this gives NUL, which is no digit, sign, point or exponent mark, so the loops
  // below stop there without their own bounds checks.
  const auto at = [&](std::size_t index) { return index < text_.size() ? text_[index] : '\0'; };
  const auto fail_on = [&](std::size_t index, std::string_view message) {
    // fail_at_cursor() takes its position from pos_, so the cursor has to move to the faulty
    // character first.
    pos_ = index;
    fail_at_cursor(message);
  };
  const auto fail_through = [&](std::size_t index, std::string_view message) {
    fail_after(index + 1, message);
  };

  const bool negative = at(cursor) == '-';
  if (negative) ++cursor;
  if (cursor == text_.size()) fail_after(cursor, "EOF while parsing a value");

  std::uint64_t significand = 0;
  bool integer_overflow = false;
  bool integer_part_zero = false;
  const std::size_t integer_start = cursor;
  if (at(cursor) == '0') {
    integer_part_zero = true;
    ++cursor;
    // JSON allows no leading zeros: `01` fails at its second digit.
    if (is_digit(at(cursor))) fail_on(cursor, "invalid number");
  } else if (is_digit(at(cursor))) {
    for (; is_digit(at(cursor)); ++cursor) {
      const auto digit = static_cast<std::uint64_t>(at(cursor) - '0');
      // Tested before multiplying, as unsigned arithmetic would wrap silently. With
      // 1844674407370955161 read so far, a digit 5 still fits the 64-bit maximum and a 6 does not.
      // After an overflow the wrapped significand is no longer used; the number is read as a
      // float.
      if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) integer_overflow = true;
      significand = significand * 10 + digit;
    }
  } else {
    fail_through(cursor, "invalid number");
  }
  const std::size_t integer_digits = cursor - integer_start;

  bool is_float = false;
  std::size_t leading_fraction_zeros = 0;
  bool fraction_nonzero = false;
  if (at(cursor) == '.') {
    is_float = true;
    ++cursor;
    if (cursor == text_.size()) fail_on(cursor, "EOF while parsing a value");
    if (!is_digit(at(cursor))) fail_on(cursor, "invalid number");
    for (; is_digit(at(cursor)); ++cursor) {
      if (at(cursor) != '0') fraction_nonzero = true;
      // Counts only the zeros before the first other digit, two for 0.0012; the range check
      // further down needs them to find the leading digit's power of ten.
      if (!fraction_nonzero) ++leading_fraction_zeros;
    }
  }
  std::int64_t exponent = 0;
  if (at(cursor) == 'e' || at(cursor) == 'E') {
    is_float = true;
    ++cursor;
    bool exponent_negative = false;
    if (at(cursor) == '+' || at(cursor) == '-') {
      exponent_negative = at(cursor) == '-';
      ++cursor;
    }
    if (!is_digit(at(cursor))) fail_through(cursor, "invalid number");
    for (; is_digit(at(cursor)); ++cursor) exponent = saturating_exponent(exponent, at(cursor));
    if (exponent_negative) exponent = -exponent;
  }

  number_ = ScannedNumber{.start = pos_, .end = cursor};
  if (!is_float && !integer_overflow) {
    if (!negative) {
      number_.kind = ValueKind::Unsigned;
      number_.unsigned_value = significand;
      return number_;
    }
    constexpr auto kMagnitudeOfMin = std::uint64_t{1} << 63;
    if (significand != 0 && significand <= kMagnitudeOfMin) {
      number_.kind = ValueKind::Signed;
      // Negates in unsigned arithmetic, where the lowest value is no special case: a magnitude of
      // 2^63 wraps to itself and converts to the signed minimum, and 5 becomes -5.
      number_.signed_value = static_cast<std::int64_t>(0 - significand);
      return number_;
    }
    // -0 and integers below the signed range read as floats.
  }

  number_.kind = ValueKind::Float;
  const char* first = text_.data() + pos_;
  const char* last = text_.data() + cursor;
  // Parses the original characters, sign included, instead of combining significand and exponent,
  // so the result is correctly rounded even when the integer digits overflowed.
  const auto result = std::from_chars(first, last, number_.float_value);
  if (result.ec == std::errc::result_out_of_range) {
    // Out of range is either too large (refused) or too small (read as zero):
    // the power of ten of the leading significant digit tells which.
    const std::int64_t leading_power =
        integer_part_zero ? exponent - static_cast<std::int64_t>(leading_fraction_zeros) - 1
                  : exponent + static_cast<std::int64_t>(integer_digits) - 1;
    // 1e400 has leading power 400 + 1 - 1 = 400 and is refused; 0.001e-400 has -400 - 2 - 1 = -403
    // and becomes zero.
    if (leading_power >= 0) {
      // Drops the kept scan before failing, so that a later look at this offset scans again
      // instead of returning a number without a usable value.
      number_.start = std::string_view::npos;
      fail_after(cursor, "number out of range");
    }
    // The sign survives the underflow: -1e-400 reads as -0.0.
    number_.float_value = negative ? -0.0 : 0.0;
  }
  return number_;
}

void TextReader::take_number(ValueKind kind) {
  start_value();
  // Float accepts any number, which lets read_float() take an integer such as 3; the other two
  // kinds must match exactly. A mismatch is a caller's mistake and not bad text, hence the
  // logic_error without a position.
  if (scan_number().kind != kind && !(kind == ValueKind::Float)) {
    throw std::logic_error("json::TextReader: the number at the cursor is of another kind");
  }
  pos_ = number_.end;
  // Only the start is reset: the callers read the kind and value fields of number_ right after
  // this returns.
  number_.start = std::string_view::npos;
}

std::uint64_t TextReader::read_unsigned() {
  take_number(ValueKind::Unsigned);
  return number_.unsigned_value;
}

std::int64_t TextReader::read_signed() {
  take_number(ValueKind::Signed);
  return number_.signed_value;
}

double TextReader::read_float() {
  take_number(ValueKind::Float);
  switch (number_.kind) {
    case ValueKind::Unsigned: return static_cast<double>(number_.unsigned_value);
    case ValueKind::Signed: return static_cast<double>(number_.signed_value);
    default: return number_.float_value;
  }
}

// Strings ---------------------------------------------------------------------

unsigned TextReader::parse_hex_quad(std::size_t& cursor) {
  unsigned value = 0;
  for (int taken = 0; taken < 4; ++taken) {
    if (cursor == text_.size()) fail_after(cursor, "EOF while parsing a string");
    const int digit = hex_digit_value(text_[cursor++]);
    // The cursor is already past the character, so the error points at the bad digit itself.
    if (digit < 0) fail_after(cursor, "invalid escape");
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return value;
}

void TextReader::parse_unicode_escape(std::size_t& cursor, std::string& out) {
  const unsigned first = parse_hex_quad(cursor);
  // A trailing surrogate cannot come first; it means something only after a leading one.
  if (first >= 0xDC00 && first <= 0xDFFF) fail_after(cursor, "lone leading surrogate in hex escape");
  if (first < 0xD800 || first > 0xDBFF) {
    detail::append_utf8(out, first);
    return;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    if (cursor == text_.size()) fail_after(cursor, "EOF while parsing a string");
    if (text_[cursor++] != expected) fail_after(cursor, "unexpected end of hex escape");
  }
  const unsigned second = parse_hex_quad(cursor);
  if (second < 0xDC00 || second > 0xDFFF) fail_after(cursor, "lone leading surrogate in hex escape");
  // Each half carries ten bits: D83D and DE00 give (0x3D << 10) | 0x200 = 0xF600, and adding
  // 0x10000 makes U+1F600.
  detail::append_utf8(out, 0x10000 + (((first - 0xD800) << 10) | (second - 0xDC00)));
}

// Works on a local cursor and moves pos_ only past the closing quote. The old content of `out` is
// dropped, so one buffer can serve many strings. The caller must have made sure that an opening
// quote is at the cursor.
void TextReader::parse_string(std::string& out) {
  out.clear();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t size = text_.size();
  std::size_t cursor = pos_ + 1;  // past the opening quote
  while (true) {
    const std::size_t run = cursor;
    while (cursor < size && !kStringStops[bytes[cursor]]) ++cursor;
    // Plain characters are appended a whole run at a time; the checks below see only the byte that
    // ended the run.
    out.append(text_.data() + run, cursor - run);
    if (cursor == size) fail_after(size, "EOF while parsing a string");
    const unsigned char byte = bytes[cursor];
    if (byte == '"') {
      pos_ = cursor + 1;
      return;
    }
    if (byte >= 0x80) {
      const auto sequence = detail::scan_utf8_sequence(bytes + cursor, bytes + size);
      // Counts just the first byte of the bad sequence as read, so the column is where that
      // sequence starts.
      if (!sequence.valid) fail_after(cursor + 1, "invalid unicode code point");
      out.append(text_.data() + cursor, sequence.length);
      cursor += sequence.length;
      continue;
    }
    if (byte < 0x20) fail_after(cursor + 1, "control character (\\u0000-\\u001F) found while parsing a string");
    // A backslash.
    ++cursor;
    if (cursor == size) fail_after(cursor, "EOF while parsing a string");
    const char escape = text_[cursor++];
    switch (escape) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      // Moves the cursor past the four digits, or past both escapes of a surrogate pair.
      case 'u': parse_unicode_escape(cursor, out); break;
      default: fail_after(cursor, "invalid escape");
    }
  }
}

std::string TextReader::read_string() {
  start_value();
  std::string value;
  parse_string(value);
  return value;
}

// Containers ------------------------------------------------------------------

void TextReader::open_container(char bracket) {
  start_value();
  // Checked before the bracket is consumed, so the 129th nested container fails with the position
  // of its own bracket.
  if (container_started_.size() >= kMaxDepth) fail_at_cursor("recursion limit exceeded");
  if (pos_ == text_.size() || text_[pos_] != bracket) {
    throw std::logic_error("json::TextReader: no container of that kind at the cursor");
  }
  ++pos_;
  container_started_.push_back(false);
}

// Moves to the next entry of the open container; consumes the closing bracket
// and returns false at its end.
bool TextReader::next_in_container(char closing, std::string_view eof_text,
                                   std::string_view separator_text) {
  skip_whitespace();
  if (pos_ == text_.size()) fail_at_cursor(eof_text);
  if (text_[pos_] == closing) {
    ++pos_;
    // The enclosing container's flag is on top again; it was set before this one was opened, so a
    // comma is required next.
    container_started_.pop_back();
    return false;
  }
  // The first entry needs no separator; each later one must be preceded by a comma, and a comma
  // must be followed by an entry.
  if (container_started_.back()) {
    if (text_[pos_] != ',') fail_at_cursor(separator_text);
    ++pos_;
    skip_whitespace();
    if (pos_ == text_.size()) fail_at_cursor("EOF while parsing a value");
    if (text_[pos_] == closing) fail_at_cursor("trailing comma");
  }
  // Set before the entry is read, so a nested container pushes its own flag on top of a finished
  // one.
  container_started_.back() = true;
  return true;
}

void TextReader::begin_array() { open_container('['); }

bool TextReader::next_element() {
  return next_in_container(']', "EOF while parsing a list", "expected `,` or `]`");
}

// Closes an array whose expected fields have all been read. If two fields are read from `[1,2,3]`,
// the comma is passed and the error points at the 3, column 6; `[1,2,]` gets the trailing comma
// text instead.
void TextReader::end_fixed_array() {
  skip_whitespace();
  if (pos_ == text_.size()) fail_after(pos_, "EOF while parsing a list");
  if (text_[pos_] == ']') {
    ++pos_;
    container_started_.pop_back();
    return;
  }
  if (text_[pos_] == ',') {
    ++pos_;
    skip_whitespace();
    if (pos_ < text_.size() && text_[pos_] == ']') fail_at_cursor("trailing comma");
  }
  fail_at_cursor("trailing characters");
}

void TextReader::begin_object() { open_container('{'); }

bool TextReader::next_key(std::string& key) {
  if (!next_in_container('}', "EOF while parsing an object", "expected `,` or `}`")) return false;
  // No end check is needed, since next_in_container() returns true only with a character at the
  // cursor.
  if (text_[pos_] != '"') fail_at_cursor("key must be a string");
  parse_string(key);
  // start_value() collects the colon when the member's value is peeked, read or skipped.
  colon_owed_ = true;
  return true;
}

// A file's content arrives as tens of millions of small integers: this loop
// takes them without the per-value steps of the general reader.
template <class Take>
void TextReader::take_byte_elements(Take take) {
  const char* const text = text_.data();
  const std::size_t size = text_.size();
  const auto skip_blanks = [&](std::size_t at) {
    while (at < size && is_whitespace(text[at])) ++at;
    return at;
  };
  // A run may begin right after the bracket or after an earlier element; only in the second case
  // does a comma come first.
  bool started = container_started_.back();
  std::size_t taken = pos_;  // just past the last element taken
  // `taken` moves only past whole elements. In `[1, 2, 300]` the run ends just after the 2, and
  // the second comma stays for next_element(), so the general path handles 300 and reports any
  // error from there.
  for (;;) {
    std::size_t at = skip_blanks(taken);
    if (started) {
      if (at == size || text[at] != ',') break;
      at = skip_blanks(at + 1);
    }
    // One to three digits, no leading zero, nothing that would make it a
    // longer or fractional number.
    unsigned value = 0;
    const std::size_t first = at;
    // Stopping at three digits keeps the value at 999 or less; a fourth digit is caught by the
    // check on the character after.
    while (at < size && is_digit(text[at]) && at - first < 3) {
      value = value * 10 + static_cast<unsigned>(text[at++] - '0');
    }
    const std::size_t digits = at - first;
    // Turns away a missing number, a leading zero as in 007, and values such as 256.
    if (digits == 0 || (digits > 1 && text[first] == '0') || value > 0xFF) break;
    // The end of the text counts as a blank: the last element is still taken, and the missing
    // bracket is reported by the next step.
    const char after = at < size ? text[at] : ' ';
    if (is_digit(after) || after == '.' || after == 'e' || after == 'E') break;
    take(static_cast<std::uint8_t>(value));
    taken = at;
    started = true;
  }
  if (taken != pos_) {
    pos_ = taken;
    // Tells next_element() that a comma is now due; without it, the rest of the list would be
    // refused for having one.
    container_started_.back() = true;
    number_.start = std::string_view::npos;
  }
}

void TextReader::read_byte_elements(std::vector<std::uint8_t>& out) {
  take_byte_elements([&out](std::uint8_t byte) { out.push_back(byte); });
}

// Whole values ----------------------------------------------------------------

void TextReader::skip_value() {
  switch (peek()) {
    case ValueKind::Null: read_null(); return;
    case ValueKind::Boolean: read_bool(); return;
    case ValueKind::Unsigned:
    case ValueKind::Signed:
    // read_float() takes all three number kinds, so one call covers them.
    case ValueKind::Float: read_float(); return;
    // peek() has already paid the colon and skipped white space, so the string can be parsed
    // directly.
    case ValueKind::String: parse_string(scratch_); return;
    case ValueKind::Array:
      begin_array();
      // A whole file's bytes are passed over as fast as they are read.
      for (take_byte_elements([](std::uint8_t) {}); next_element(); take_byte_elements([](std::uint8_t) {})) {
        // Handles an element that is no plain byte, after which the loop tries a fast run again:
        // in `[1,"x",2]` only "x" comes here.
        skip_value();
      }
      return;
    case ValueKind::Object:
      // Nested objects overwrite the same scratch key, which does no harm because a skipped key is
      // not looked at again.
      begin_object();
      while (next_key(scratch_)) skip_value();
      return;
  }
}

std::string_view TextReader::skip_value_text() {
  // Pays the colon and skips blanks before the start is noted, so the span begins at the value's
  // first character.
  start_value();
  const std::size_t start = pos_;
  skip_value();
  // The view points into the text the reader was given and lasts only as long as that text.
  return text_.substr(start, pos_ - start);
}

Value TextReader::read_value() {
  switch (peek()) {
    case ValueKind::Null: read_null(); return Value(nullptr);
    case ValueKind::Boolean: return Value(read_bool());
    case ValueKind::Unsigned: return Value(read_unsigned());
    case ValueKind::Signed: return Value(read_signed());
    case ValueKind::Float: return Value(read_float());
    case ValueKind::String: return Value(read_string());
    case ValueKind::Array: {
      Value array = Value::array();
      auto& elements = array.get_ref<Value::array_t&>();
      begin_array();
      while (next_element()) elements.push_back(read_value());
      return array;
    }
    case ValueKind::Object: {
      Value object = Value::object();
      auto& members = object.get_ref<Value::object_t&>();
      // Each level of the recursion has its own key, so a nested object cannot change the one its
      // value is stored under. A repeated key replaces the earlier value: `{"a":1,"a":2}` gives 2.
      std::string key;
      begin_object();
      while (next_key(key)) members.insert_or_assign(key, read_value());
      return object;
    }
  }
  return Value();
}

void TextReader::finish() {
  skip_whitespace();
  if (pos_ < text_.size()) fail_at_cursor("trailing characters");
}

Value parse_value(std::string_view text) {
  TextReader reader(text);
  Value value = reader.read_value();
  // Without this, `1 2` would be accepted as 1 and the rest dropped.
  reader.finish();
  return value;
}

}  // namespace tx::json
