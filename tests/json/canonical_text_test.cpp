// Records written with their keys in byte order: the same bytes as writing
// the declared-order text's parsed value, whose objects hold their keys
// sorted, at every depth.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace tx::json::testing {
namespace {

struct Inner {
  std::string zeta;
  std::uint64_t alpha = 0;
  std::optional<std::string> middle;
};

struct Outer {
  std::vector<Inner> items;
  std::optional<Inner> single;
  std::map<std::string, Inner, std::less<>> named;
  Value free_form;
  bool B = false;
  std::string a;
};

}  // namespace
}  // namespace tx::json::testing

template <>
struct tx::json::RecordTraits<tx::json::testing::Inner> {
  using R = tx::json::testing::Inner;
  static constexpr std::string_view name = "Inner";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      required("zeta", &R::zeta),
      required("alpha", &R::alpha),
      optional("middle", &R::middle).omitted_when_absent(),
  };
};

template <>
struct tx::json::RecordTraits<tx::json::testing::Outer> {
  using R = tx::json::testing::Outer;
  static constexpr std::string_view name = "Outer";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      required("items", &R::items),   required("single", &R::single),
      required("named", &R::named),   required("freeForm", &R::free_form),
      required("B", &R::B),           required("a", &R::a),
  };
};

namespace tx::json::testing {
namespace {

std::string written_from_tree(std::string_view text) {
  std::string out;
  Writer(out).value(parse_value(text));
  return out;
}

TEST(CanonicalText, RecordsAtEveryDepthComeOutInByteOrder) {
  const Inner full{.zeta = "z", .alpha = 1, .middle = "m"};
  const Inner without_middle{.zeta = "é ✓ \" \\", .alpha = 18446744073709551615U};
  Outer cases[] = {
      {},
      {.items = {full, without_middle},
       .single = full,
       .named = {{"b", full}, {"A", without_middle}, {"é", full}},
       .free_form = parse_value(R"({"y":[{"b":1,"a":2}],"x":null,"\u0001":1.5e-7})"),
       .B = true,
       .a = "text"},
  };
  for (const Outer& value : cases) {
    const std::string declared = to_text(value);
    SCOPED_TRACE(declared);
    EXPECT_EQ(to_canonical_text(value), written_from_tree(declared));
    EXPECT_EQ(from_text<Outer>(to_canonical_text(value)).a, value.a);
  }
  // The declared order is kept where it is asked for.
  EXPECT_TRUE(to_text(cases[1]).starts_with(R"({"items":[{"zeta":"z","alpha":1,"middle":"m"})"));
  EXPECT_TRUE(to_canonical_text(cases[1]).starts_with(R"({"B":true,"a":"text","freeForm":)"));
}

}  // namespace
}  // namespace tx::json::testing
