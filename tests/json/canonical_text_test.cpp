// Records written with their keys in byte order: the same bytes as writing
// the declared-order text's parsed value, whose objects hold their keys
// sorted, at every depth.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.h"
#include "json/test_records.h"

namespace tx::json::testing {
namespace {

std::string written_from_tree(std::string_view text) {
  std::string out;
  Writer(out).value(parse_value(text));
  return out;
}

TEST(CanonicalText, RecordsAtEveryDepthComeOutInByteOrder) {
  const Settings with_comment{.name = "é ✓ \" \\", .nickname = "n", .comment = "c", .tags = {"t"}};
  const Settings without_comment{.name = "plain"};
  AllKinds full;
  full.big = 18446744073709551615U;
  full.ratio = 1.5e-7;
  full.color = Color::DarkBlue;
  full.list = {3, 1};
  full.map = {{"b", 1}, {"A", 2}, {"é", 3}};
  full.pair = {"p", 4};
  full.extra = parse_value(R"({"y":[{"b":1,"a":2}],"x":null,"\u0001":1.5e-7})");
  full.nested = with_comment;

  const std::vector<Settings> list{with_comment, without_comment};
  EXPECT_EQ(to_canonical_text(list), written_from_tree(to_text(list)));
  for (const AllKinds& value : {AllKinds{}, full}) {
    const std::string declared = to_text(value);
    SCOPED_TRACE(declared);
    EXPECT_EQ(to_canonical_text(value), written_from_tree(declared));
    EXPECT_EQ(from_text<AllKinds>(to_canonical_text(value)), value);
  }
  // The declared order is kept where it is asked for.
  EXPECT_TRUE(to_text(with_comment).starts_with(R"({"name":)"));
  EXPECT_TRUE(to_canonical_text(with_comment).starts_with(R"({"comment":"c","enabled":true,)"));
}

}  // namespace
}  // namespace tx::json::testing
