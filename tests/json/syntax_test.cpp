// JSON text: what the reader accepts, and every syntax error with the
// position where reading stopped.
#include <gtest/gtest.h>

#include <cmath>

#include "json/test_records.h"
#include "json/test_support.h"

namespace tx::json::testing {
namespace {

TEST(Syntax, ErrorsAndPositions) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"x", "expected value at line 1 column 1"},
      {"[1, }", "expected value at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,\n]", "trailing comma at line 2 column 1"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a": 1 "b": 2})", "expected `,` or `}` at line 1 column 9"},
      {R"({"a": 1)", "EOF while parsing an object at line 1 column 7"},
      {R"({"a": 1,})", "trailing comma at line 1 column 9"},
      {"{1: 2}", "key must be a string at line 1 column 2"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("a\x")", "invalid escape at line 1 column 4"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xE2\x82\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "invalid number at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1.5e309", "number out of range at line 1 column 8"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"{}\n\n  {}", "trailing characters at line 3 column 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(error_of([&] { parse_value(c.input); }), c.expected);
  }
}

// Depth counts open arrays and objects together; 128 levels are accepted, and the bracket that
// opens level 129 is the one reported.
TEST(Syntax, NestingLimit) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_NO_THROW(parse_value(nested(128)));
  // With nothing before the brackets, the column equals the depth that failed. In the check below,
  // the outer object already uses one level, so the 128th `[` is too deep; after the six
  // characters `{"x": ` it stands at column 6 + 128 = 134.
  EXPECT_EQ(error_of([&] { parse_value(nested(129)); }), "recursion limit exceeded at line 1 column 129");
  // Skipped values are held to the same limit.
  EXPECT_EQ(error_of([&] { from_text<Settings>("{\"x\": " + nested(200) + ", \"name\": \"n\"}"); }),
            "recursion limit exceeded at line 1 column 134");
}

TEST(Syntax, Numbers) {
  struct Case {
    std::string_view input;
    Value expected;
  };
  // The rows sit on the edges between number types. 18446744073709551615 is still unsigned, and
  // one more turns it into floating point; the same happens just below the signed minimum. `-0`
  // becomes floating point because an integer cannot hold a negative zero. A magnitude too small
  // for a double reads as zero and keeps its sign, even with thirty digits before the exponent,
  // whereas one too large is an error.
  const Case cases[] = {
      {"0", Value(std::uint64_t{0})},
      {"18446744073709551615", Value(std::uint64_t{18446744073709551615ULL})},
      {"-9223372036854775808", Value(std::int64_t{-9223372036854775807LL - 1})},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"2.0", Value(2.0)},
      {"1E3", Value(1000.0)},
      {"-0", Value(-0.0)},
      {"0.5e-1", Value(0.05)},
      {"1e-400", Value(0.0)},
      {"-0.000001e-400", Value(-0.0)},
      {"123456789012345678901234567890e-400", Value(0.0)},
      {"1.7976931348623157e308", Value(1.7976931348623157e308)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const Value parsed = parse_value(c.input);
    // The type is compared on its own because the library's equality treats an integer and a
    // floating-point number of the same value as equal, so `2.0` read as 2 would pass the next
    // check.
    EXPECT_EQ(parsed.type(), c.expected.type());
    EXPECT_EQ(parsed, c.expected);
    if (parsed.is_number_float()) {
      // 0.0 and -0.0 compare equal, so the sign bit is checked separately to tell them apart.
      EXPECT_EQ(std::signbit(parsed.get<double>()), std::signbit(c.expected.get<double>()));
    }
  }
}

TEST(Syntax, StringEscapes) {
  // The raw literal hands the backslashes to the parser untouched, while the expected text holds
  // the characters they stand for; the escaped slash becomes a plain `/`.
  EXPECT_EQ(parse_value(R"("\"\\\/\b\f\n\r\t")"), Value("\"\\/\b\f\n\r\t"));
  EXPECT_EQ(parse_value(R"("\u00e9\u20AC\ud83d\ude00")"), Value("é€😀"));
  EXPECT_EQ(parse_value("\"é€😀\""), Value("é€😀"));
  // The expected string is built with an explicit length, since a null-terminated literal would
  // end at the zero and compare as empty.
  EXPECT_EQ(parse_value(R"("\u0000")").get<std::string>(), std::string(1, '\0'));
}

TEST(Syntax, WhiteSpaceAnywhereBetweenTokens) {
  // The expected side is written compactly and parsed by the library itself, so the check does not
  // rest on the reader under test. The input puts blanks inside empty containers and around both
  // ends as well.
  EXPECT_EQ(parse_value(" \t\r\n{ \"a\" : [ 1 , { } , [ ] ] , \"b\" :\nnull } \n"),
            Value::parse(R"({"a": [1, {}, []], "b": null})"));
}

TEST(Syntax, ParsedObjectsKeepLastDuplicateInByteOrder) {
  const Value parsed = parse_value(R"({"b": 1, "a": 2, "b": 3, "B": 4})");
  std::string keys;
  for (const auto& [key, value] : parsed.items()) keys += key;
  // In byte order the capital `B` (66) comes before `a` (97), and `b` appears once although the
  // text has it twice.
  EXPECT_EQ(keys, "Bab");
  // The later 3 has replaced the 1 that came first.
  EXPECT_EQ(parsed["b"], 3);
}

}  // namespace
}  // namespace tx::json::testing
