// The named conversions share the codec's rules and texts; the list searches
// compare exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/conversions.h"
#include "json/test_records.h"

namespace tx::json::testing {
namespace {

// Runs the callable and turns the outcome into text: the message of a thrown Error, or the marker
// `<converted>` when nothing is thrown. The converted result itself is dropped, and an exception
// that is not an Error passes through to fail the test.
template <class Convert>
std::string conversion_error(Convert&& convert) {
  try {
    convert();
  } catch (const Error& error) {
    return error.what();
  }
  // No expected message equals this marker, so a conversion that wrongly succeeds shows up as a
  // text mismatch.
  return "<converted>";
}

TEST(Conversions, IntegersAndBooleans) {
  EXPECT_EQ(json_value_to_u8(Value(255)), 255);
  EXPECT_EQ(json_value_ref_to_u16(Value(65535)), 65535);
  EXPECT_EQ(json_value_to_u32(Value(4294967295U)), 4294967295U);
  EXPECT_EQ(json_value_ref_to_u64(Value(18446744073709551615ULL)), 18446744073709551615ULL);
  // The minimum is spelled as a subtraction because the minus sign is applied after the literal is
  // typed, and 2147483648 does not fit a 32-bit int. The 64-bit minimum below needs the same form.
  EXPECT_EQ(json_value_ref_to_i32(Value(-2147483647 - 1)), -2147483647 - 1);
  EXPECT_EQ(json_value_ref_to_i64(Value(-9223372036854775807LL - 1)), -9223372036854775807LL - 1);
  EXPECT_TRUE(json_value_to_bool(Value(true)));

  // The lambdas in the rows capture nothing, so they convert to plain function pointers. Each
  // conversion runs when the loop calls it, not while the table is built.
  struct Case {
    std::string (*convert)();
    std::string_view expected;
  };
  const Case cases[] = {
      {[] { return conversion_error([] { json_value_ref_to_u8(Value(256)); }); },
       "invalid value: integer `256`, expected u8"},
      {[] { return conversion_error([] { json_value_to_u8(Value(1.0)); }); },
       "invalid type: floating point `1.0`, expected u8"},
      {[] { return conversion_error([] { json_value_ref_to_u16(Value(-1)); }); },
       "invalid value: integer `-1`, expected u16"},
      {[] { return conversion_error([] { json_value_ref_to_u32(Value(2.5)); }); },
       "invalid type: floating point `2.5`, expected u32"},
      {[] { return conversion_error([] { json_value_to_u64(Value(-1)); }); },
       "invalid value: integer `-1`, expected u64"},
      {[] { return conversion_error([] { json_value_to_i32(Value(2147483648U)); }); },
       "invalid value: integer `2147483648`, expected i32"},
      {[] { return conversion_error([] { json_value_ref_to_i64(Value(9223372036854775808ULL)); }); },
       "invalid value: integer `9223372036854775808`, expected i64"},
      {[] { return conversion_error([] { json_value_to_bool(Value("true")); }); },
       "invalid type: string \"true\", expected a boolean"},
      {[] { return conversion_error([] { json_value_to_bool(Value(nullptr)); }); },
       "invalid type: null, expected a boolean"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.convert(), c.expected);
}

TEST(Conversions, CopiesTurnNonFiniteFloatsIntoNull) {
  const double infinity = std::numeric_limits<double>::infinity();
  // The braces build an object whose "a" is an array and whose "b" is an object, so the non-finite
  // numbers sit at two different depths and inside both kinds of container.
  const Value original = {{"a", {1.5, infinity, std::nan("")}}, {"b", {{"c", -infinity}}}};
  EXPECT_EQ(copy_json_value(original), parse_value(R"({"a": [1.5, null, null], "b": {"c": null}})"));
  EXPECT_EQ(to_json_value(original), copy_json_value(original));
}

TEST(Conversions, RecordToValue) {
  // The two unset optional fields differ: `nickname` is written as null, while `comment` does not
  // appear at all.
  EXPECT_EQ(to_json_value(Settings{.name = "n", .tags = {"t"}}),
            parse_value(R"({"enabled": true, "name": "n", "nickname": null, "retries": 3, "tags": ["t"]})"));
  EXPECT_EQ(to_json_value(std::numeric_limits<double>::infinity()), Value(nullptr));
}

TEST(Conversions, ListSearchesCompareExactly) {
  const std::vector<std::string> first{"Alpha", "beta"};
  const std::vector<std::string> second{"gamma", "beta", "alpha"};
  EXPECT_TRUE(contains_text(first, "beta"));
  EXPECT_FALSE(contains_text(first, "alpha"));
  EXPECT_FALSE(contains_text(first, "bet"));
  // Positions run through the first list and on into the second. "beta" is in both and gives 1
  // from the first, not 2 + 1 = 3; "alpha" gives 2 + 2 = 4, because "Alpha" differs in case.
  EXPECT_EQ(find_name_position(first, second, "beta"), 1U);
  EXPECT_EQ(find_name_position(first, second, "alpha"), 4U);
  EXPECT_EQ(find_name_position(first, second, "gamma"), 2U);
  EXPECT_EQ(find_name_position(first, second, "ALPHA"), std::nullopt);
  // Two empty lists give no position even for an empty name, so the empty text is not treated as a
  // match.
  EXPECT_EQ(find_name_position({}, {}, ""), std::nullopt);
}

}  // namespace
}  // namespace tx::json::testing
