// Written text: float layout, string escaping, records with absent values,
// free-form values and the indented style.
#include <gtest/gtest.h>

#include <limits>

#include "json/test_records.h"

namespace tx::json::testing {
namespace {

// Pins the exact text that to_text, append_text and Writer produce. The float and string tests run
// tables of cases and also pass the written text back to the reader, so a layout the reader
// refuses fails too. The record and free-form tests fix key order and the treatment of absent
// values. The last test drives Writer by hand, where the caller must give a key before its value
// and close the object it opened.
TEST(Writer, FloatsInShortestForm) {
  struct Case {
    double value;
    std::string_view expected;
  };
  // Plain digits give way to an exponent between 1e15 and 1e16 at the large end, and between 1e-5
  // and 1e-6 at the small end. Near 1234567890123456.7 doubles lie 0.25 apart, so .7 and .8 both
  // name the double ending in .75, and the text ends in .8.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1234567890123456.7, "1234567890123456.8"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {123456789012345678901.0, "1.2345678901234568e20"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {-1.7976931348623157e308, "-1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(to_text(c.value), c.expected);
    // Infinities and NaN become null, which holds no number to read back. For -0.0 the text
    // comparison checks the sign, because -0.0 == 0.0 would pass either way.
    if (c.expected != "null") {
      EXPECT_EQ(from_text<double>(c.expected), c.value);
    }
  }
}

TEST(Writer, StringEscaping) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  // The NUL case gives its length, since a string_view made from a bare literal would stop at once
  // and be empty. In the repair cases a cut-off but valid start counts as one bad sequence, so E2
  // 82 gives one U+FFFD, while C0 AF gives two because neither byte can begin a character.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\tb", R"("a\tb")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {std::string_view("\0", 1), R"("\u0000")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a/b</", R"("a/b</")"},
      {"\x7f", "\"\x7f\""},
      {"é€😀", "\"é€😀\""},
      // Ill-formed UTF-8 (such as a Linux file name) is repaired, one U+FFFD per bad sequence.
      {"a\xFFz", "\"a\xEF\xBF\xBDz\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},
      {"\xE2\x82" "x", "\"\xEF\xBF\xBDx\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xF0\x9F\x98", "\"\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const std::string written = to_text(std::string(c.text));
    EXPECT_EQ(written, c.expected);
    // Repaired text must parse as well, which shows that no ill-formed byte got through to the
    // output.
    EXPECT_NO_THROW(parse_value(written));
  }
}

TEST(Writer, OptionalFieldsWrittenAsNullUnlessOmitted) {
  // nickname and comment are both empty here, yet only nickname leaves a null behind.
  EXPECT_EQ(to_text(Settings{.name = "n"}),
            R"({"name":"n","nickname":null,"enabled":true,"retries":3,"tags":[]})");
  EXPECT_EQ(to_text(Settings{.name = "n", .nickname = "k", .comment = "c"}),
            R"({"name":"n","nickname":"k","enabled":true,"retries":3,"comment":"c","tags":[]})");
  EXPECT_EQ(to_text(ShareRequest{}),
            R"({"allowUpload":false,"readOnly":false,"paths":[],"address":null,"pin":null})");
}

TEST(Writer, FreeFormValuesInHeldOrder) {
  Value value = Value::object();
  // Keys are inserted as zeta, Alpha, beta but come out sorted by byte, so the capital A precedes
  // the lower-case letters.
  value["zeta"] = 1;
  value["Alpha"] = Value::array({-1, 2.5, std::numeric_limits<double>::infinity(), "x", nullptr, false});
  value["beta"] = Value::object();
  EXPECT_EQ(to_text(value), R"({"Alpha":[-1,2.5,null,"x",null,false],"beta":{},"zeta":1})");
}

TEST(Writer, IndentedStyle) {
  const Value value = parse_value(R"({"list": [1, [], {}, {"k": "v"}], "empty": [], "name": "n"})");
  // Empty containers stay on one line at any depth, and the text ends without a newline.
  EXPECT_EQ(to_text(value, Style::Indented),
            "{\n"
            "  \"empty\": [],\n"
            "  \"list\": [\n"
            "    1,\n"
            "    [],\n"
            "    {},\n"
            "    {\n"
            "      \"k\": \"v\"\n"
            "    }\n"
            "  ],\n"
            "  \"name\": \"n\"\n"
            "}");
  EXPECT_EQ(to_text(Value::array(), Style::Indented), "[]");
  EXPECT_EQ(to_text(std::string("s"), Style::Indented), "\"s\"");
}

TEST(Writer, AppendsAfterExistingTextAndRawJson) {
  std::string out = "prefix:";
  append_text(out, std::vector<std::uint8_t>{1, 2});
  EXPECT_EQ(out, "prefix:[1,2]");

  std::string buffer;
  Writer writer(buffer);
  writer.begin_object();
  writer.key("cached");
  // Raw text goes in unquoted as the value of "cached", and the writer still puts the comma before
  // the next key.
  writer.raw(R"({"a":1})");
  writer.key("n");
  // The largest 64-bit unsigned value, 2^64 - 1, which a detour through double would round.
  writer.unsigned_integer(18446744073709551615ULL);
  writer.end_object();
  EXPECT_EQ(buffer, R"({"cached":{"a":1},"n":18446744073709551615})");
}

}  // namespace
}  // namespace tx::json::testing
