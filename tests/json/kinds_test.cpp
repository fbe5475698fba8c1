// Every value kind read from a value and from text: what is accepted, and the
// exact texts of what is refused.
#include <gtest/gtest.h>

#include "json/test_records.h"
#include "json/test_support.h"

namespace tx::json::testing {
namespace {

using ReadFn = std::string (*)(std::string_view);

// One input read by two routes with a single expected text. The error texts here have no position,
// unlike those of text_error, which is what lets one string serve both readers.
struct KindCase {
  const char* kind;
  ReadFn from_value;
  ReadFn from_text;
  std::string_view input;
  std::string_view expected;  // the value written back, or the error text
};

// T appears in none of the parameters, so each row must name it explicitly. It selects both reader
// functions, which keeps the two routes on the same type. The row stores views, so the texts
// passed in must outlive the table, as string literals do.
template <class T>
constexpr KindCase kind_case(const char* kind, std::string_view input, std::string_view expected) {
  return {kind, &read_from_value<T>, &read_from_text<T>, input, expected};
}

using U8s = std::vector<std::uint8_t>;
using Ages = std::map<std::string, std::uint8_t, std::less<>>;
using Identity = std::pair<std::string, std::uint64_t>;

// The wording depends on how the number was parsed. 256 is an integer outside u8, so it is an
// "invalid value"; 1.0 and 1e3 are floating point and are refused by type although they are whole.
// An integer beyond 64 bits becomes floating point first: 18446744073709551616 is one past the u64
// maximum and is reported as `1.8446744073709552e19`. 9223372036854775808 still fits u64, so for
// i64 it stays an integer out of range. A list reports its first bad element, here 300 before "x".
const KindCase kKindCases[] = {
    kind_case<std::uint8_t>("u8", "255", "255"),
    kind_case<std::uint8_t>("u8", "256", "invalid value: integer `256`, expected u8"),
    kind_case<std::uint8_t>("u8", "300", "invalid value: integer `300`, expected u8"),
    kind_case<std::uint8_t>("u8", "-1", "invalid value: integer `-1`, expected u8"),
    kind_case<std::uint8_t>("u8", "1.0", "invalid type: floating point `1.0`, expected u8"),
    kind_case<std::uint8_t>("u8", "-0", "invalid type: floating point `-0.0`, expected u8"),
    kind_case<std::uint8_t>("u8", "\"1\"", "invalid type: string \"1\", expected u8"),
    kind_case<std::uint16_t>("u16", "65535", "65535"),
    kind_case<std::uint16_t>("u16", "65536", "invalid value: integer `65536`, expected u16"),
    kind_case<std::uint32_t>("u32", "4294967295", "4294967295"),
    kind_case<std::uint32_t>("u32", "4294967296", "invalid value: integer `4294967296`, expected u32"),
    kind_case<std::uint32_t>("u32", "2.5", "invalid type: floating point `2.5`, expected u32"),
    kind_case<std::uint32_t>("u32", "1e3", "invalid type: floating point `1000.0`, expected u32"),
    kind_case<std::uint64_t>("u64", "18446744073709551615", "18446744073709551615"),
    kind_case<std::uint64_t>("u64", "18446744073709551616",
                             "invalid type: floating point `1.8446744073709552e19`, expected u64"),
    kind_case<std::uint64_t>("u64", "-1", "invalid value: integer `-1`, expected u64"),
    kind_case<std::int32_t>("i32", "-2147483648", "-2147483648"),
    kind_case<std::int32_t>("i32", "2147483648", "invalid value: integer `2147483648`, expected i32"),
    kind_case<std::int32_t>("i32", "-2147483649", "invalid value: integer `-2147483649`, expected i32"),
    kind_case<std::int64_t>("i64", "-9223372036854775808", "-9223372036854775808"),
    kind_case<std::int64_t>("i64", "9223372036854775807", "9223372036854775807"),
    kind_case<std::int64_t>("i64", "9223372036854775808",
                            "invalid value: integer `9223372036854775808`, expected i64"),
    kind_case<std::int64_t>("i64", "-9223372036854775809",
                            "invalid type: floating point `-9.223372036854776e18`, expected i64"),
    kind_case<double>("f64", "1", "1.0"),
    kind_case<double>("f64", "-3", "-3.0"),
    kind_case<double>("f64", "2.5e-3", "0.0025"),
    kind_case<double>("f64", "1e-400", "0.0"),
    kind_case<double>("f64", "null", "invalid type: null, expected f64"),
    kind_case<bool>("bool", "false", "false"),
    kind_case<bool>("bool", "1", "invalid type: integer `1`, expected a boolean"),
    kind_case<bool>("bool", "null", "invalid type: null, expected a boolean"),
    kind_case<std::string>("string", "\"a/é\"", "\"a/é\""),
    kind_case<std::string>("string", "true", "invalid type: boolean `true`, expected a string"),
    kind_case<std::string>("string", "[\"a\"]", "invalid type: sequence, expected a string"),
    kind_case<std::string>("string", "{}", "invalid type: map, expected a string"),
    kind_case<std::uint8_t>("found string", R"("q\"b\\s\n\u0001")",
                            R"(invalid type: string "q\"b\\s\n\u0001", expected u8)"),
    kind_case<Ipv4Address>("ipv4", "\"192.168.0.1\"", "\"192.168.0.1\""),
    kind_case<Ipv4Address>("ipv4", "\"256.1.1.1\"", "invalid IPv4 address syntax"),
    kind_case<Ipv4Address>("ipv4", "\"1.2.3\"", "invalid IPv4 address syntax"),
    kind_case<Ipv4Address>("ipv4", "\"01.2.3.4\"", "invalid IPv4 address syntax"),
    kind_case<Ipv4Address>("ipv4", "\"1.2.3.4 \"", "invalid IPv4 address syntax"),
    kind_case<Ipv4Address>("ipv4", "16909060", "invalid type: integer `16909060`, expected IPv4 address"),
    kind_case<U8s>("list", "[]", "[]"),
    kind_case<U8s>("list", "[1, 2]", "[1,2]"),
    kind_case<U8s>("list", "[1, 300, \"x\"]", "invalid value: integer `300`, expected u8"),
    kind_case<U8s>("list", "\"12\"", "invalid type: string \"12\", expected a sequence"),
    kind_case<Ages>("map", R"({"b": 1, "a": 2})", R"({"a":2,"b":1})"),
    kind_case<Ages>("map", "[]", "invalid type: sequence, expected a map"),
    kind_case<Ages>("map", R"({"a": -1})", "invalid value: integer `-1`, expected u8"),
    kind_case<Identity>("pair", R"(["a", 1])", R"(["a",1])"),
    kind_case<Identity>("pair", "[]", "invalid length 0, expected a tuple of size 2"),
    kind_case<Identity>("pair", R"(["a"])", "invalid length 1, expected a tuple of size 2"),
    kind_case<Identity>("pair", R"([1, 1])", "invalid type: integer `1`, expected a string"),
    kind_case<Identity>("pair", "{}", "invalid type: map, expected a tuple of size 2"),
    kind_case<std::optional<std::uint8_t>>("optional", "null", "null"),
    kind_case<std::optional<std::uint8_t>>("optional", "7", "7"),
    kind_case<std::optional<std::uint8_t>>("optional", "-7", "invalid value: integer `-7`, expected u8"),
    kind_case<Value>("free-form", "null", "null"),
    kind_case<Value>("free-form", R"({"b": [1, {"z": null, "a": -2}], "a": 1.5})",
                     R"({"a":1.5,"b":[1,{"a":-2,"z":null}]})"),
};

// The trace names the kind and the input, since a failure inside the loop would otherwise not show
// which row it came from.
TEST(ValueKinds, ReadFromValueAndTextAlike) {
  for (const KindCase& c : kKindCases) {
    SCOPED_TRACE(::testing::Message() << c.kind << " " << c.input);
    EXPECT_EQ(c.from_value(c.input), c.expected);
    EXPECT_EQ(c.from_text(c.input), c.expected);
  }
}

// The C++ type is the same std::uint64_t that reports itself as `u64` in the table above; the
// codec passed as second argument is what changes the name to `usize`.
TEST(ValueKinds, UsizeNamesItselfInErrors) {
  EXPECT_EQ((value_error<std::uint64_t, UsizeCodec>("-1")), "invalid value: integer `-1`, expected usize");
  EXPECT_EQ((value_error<std::uint64_t, UsizeCodec>("true")), "invalid type: boolean `true`, expected usize");
}

TEST(ValueKinds, ValueBuiltInCodeWithNonNegativeSignedIntegerIsUnsigned) {
  // nlohmann keeps Value(5) as a signed integer; the codec must not call it negative.
  EXPECT_EQ(from_value<std::uint8_t>(Value(5)), 5);
  // A negative signed integer keeps its sign in the message; it must not wrap round into a large
  // unsigned number.
  EXPECT_EQ(error_of([] { from_value<std::uint8_t>(Value(-5)); }),
            "invalid value: integer `-5`, expected u8");
  EXPECT_EQ(from_value<std::int64_t>(Value(std::int64_t{7})), 7);
}

// The two readers notice the surplus at different moments. A value knows its array's size, so the
// message gives the full length 3. Text is read forward, so the error stands where the pair should
// have closed: column 10 is the extra `2` in the first text and the `]` after the comma in the
// second.
TEST(ValueKinds, PairWithLeftoverElements) {
  EXPECT_EQ(value_error<Identity>(R"(["a", 1, 2])"), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(text_error<Identity>(R"(["a", 1, 2])"), "trailing characters at line 1 column 10");
  EXPECT_EQ(text_error<Identity>(R"(["a", 1 ,])"), "trailing comma at line 1 column 10");
}

TEST(ValueKinds, FreeFormFromTextKeepsLastDuplicate) {
  // A repeated key is fine in free-form data, and the later 2 replaces 1. A declared record key
  // repeated in text is an error instead. The expected value comes from the library's own parser,
  // not from the codec under test.
  EXPECT_EQ(from_text<Value>(R"({"a": 1, "a": 2})"), Value::parse(R"({"a": 2})"));
}

// An enum is read from its bare name or from an object with one key, the name, whose value must be
// null. Both forms look the name up with exact case, and an unknown name is answered with the list
// of accepted ones.
TEST(Enums, CaseNamesAndObjectForm) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  // In the object form the checks have distinct texts: `{"red": 1}` has a known name but a payload
  // that is not null, so it complains about the unit, while zero or two keys are refused as a map
  // of the wrong size, whatever the names are.
  const Case cases[] = {
      {"\"dark-blue\"", "\"dark-blue\""},
      {"\"lightGreen\"", "\"lightGreen\""},
      {R"({"red": null})", "\"red\""},
      {"\"Dark-Blue\"", "unknown variant `Dark-Blue`, expected one of `red`, `dark-blue`, `lightGreen`"},
      {R"({"blue": null})", "unknown variant `blue`, expected one of `red`, `dark-blue`, `lightGreen`"},
      {R"({"red": 1})", "invalid type: integer `1`, expected unit"},
      {R"({"red": {}})", "invalid type: map, expected unit"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"red": null, "dark-blue": null})", "invalid value: map, expected map with a single key"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {"[\"red\"]", "invalid type: sequence, expected string or map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read_from_value<Color>(c.input), c.expected);
    EXPECT_EQ(read_from_text<Color>(c.input), c.expected);
  }
  // With exactly two accepted names the message joins them with `or`; the three-name enum above
  // uses `one of` and commas.
  EXPECT_EQ(read_from_value<Switch>("\"ON\""), "unknown variant `ON`, expected `on` or `off`");
}

TEST(Enums, WrittenAsName) {
  // Writing uses the bare name, although reading also takes the object form. to_text gives JSON
  // with its quotes, while enum_name gives the name without them.
  EXPECT_EQ(to_text(Color::LightGreen), "\"lightGreen\"");
  EXPECT_EQ(enum_name(Color::DarkBlue), "dark-blue");
}

}  // namespace
}  // namespace tx::json::testing
