// Keys put in byte order straight from the text: the same bytes as writing
// the text's parsed value.
#include <gtest/gtest.h>

#include "json/canonical_text.h"
#include "json/json.h"

namespace tx::json::testing {
namespace {

std::string written_from_tree(std::string_view text) {
  std::string out;
  Writer(out).value(parse_value(text));
  return out;
}

TEST(CanonicalText, SameBytesAsTheParsedValueWritten) {
  const std::string_view cases[] = {
      R"({"z":1,"a":2,"m":{"y":[{"b":1,"a":2}],"x":null}})",
      R"({"kind":"copy","sources":["/a","/b"],"destination":null,"profileId":"p"})",
      // byte order: upper case before lower, multi-byte characters last
      R"({"b":1,"B":2,"é":3,"_":4,"a1":5,"a":6})",
      // escaped keys compare by what they stand for
      R"({"\u0001x":1,"\"q":2,"\\":3,"\t":4,"a":5})",
      // the last of repeated keys wins, wherever it stands
      R"({"a":1,"b":2,"a":3})",
      R"({"a":{"k":1},"a":[],"c":0,"a":"last"})",
      R"([{"b":true,"a":false},[],{},[[{"d":1,"c":2}]]])",
      R"({"f":1.5,"e":1e16,"d":-0.0,"c":18446744073709551615,"b":-9223372036854775808,"a":1.5e-7})",
      R"({"s":"quote \" backslash \\ tab \t nul \u0000 é ✓"})",
      R"("just a string")",
      "42",
      "null",
      "{}",
      "[]",
  };
  for (const std::string_view text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(canonical_text(text), written_from_tree(text));
  }
}

TEST(CanonicalText, RefusesWhatIsNotOneValue) {
  for (const std::string_view text : {"", "{", R"({"a":1)", R"({"a" 1})", "[1,]", "[1 2]", "{} {}"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW((void)canonical_text(text), Error);
  }
}

}  // namespace
}  // namespace tx::json::testing
