// The viewer window's request, the SQLite inspector's page and the text of
// its REAL cells.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/test_support.h"
#include "viewers/sqlite_viewer_records.h"
#include "viewers/viewer_request_records.h"

namespace tx::viewers {
namespace {

using json::testing::read_from_text;
using json::testing::read_from_value;

// Compares exact text for three kinds of viewer data: a command whose args may be any JSON value,
// a table page written before and after it is filled, and doubles printed without an exponent. The
// commands run through both JSON readers, which must agree. Null args are kept while missing args
// are an error, and object keys come out sorted at each depth, so b before a {d, c} is written as
// a {c, d} before b.
TEST(ViewerRequestRecord, ArgsAreAnyValueWrittenWithSortedKeys) {
  struct Case {
    const char* what;
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"args null", R"({"command": "next", "args": null})", R"({"command":"next","args":null})"},
      {"args missing", R"({"command": "next"})", "missing field `args`"},
      {"command missing", R"({"args": 1})", "missing field `command`"},
      {"two-element array", R"(["open", {"b": 1, "a": {"d": 2, "c": 3}}])",
       R"({"command":"open","args":{"a":{"c":3,"d":2},"b":1}})"},
      {"array too short", R"(["open"])",
       "invalid length 1, expected struct ViewerRequest with 2 elements"},
      {"a text", R"("open")", R"(invalid type: string "open", expected struct ViewerRequest)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_from_value<ViewerRequest>(c.input), c.expected);
    EXPECT_EQ(read_from_text<ViewerRequest>(c.input), c.expected);
  }
}

TEST(SqliteViewerPageReply, WrittenInDeclarationOrder) {
  // The untouched page comes first to show that empty lists are written as [] and not left out.
  SqliteViewerPage page;
  EXPECT_EQ(serialize_sqlite_viewer_page(page),
            R"({"objects":[],"columns":[],"rows":[],"hasMore":false})");
  page.objects.push_back(
      {.name = "t", .kind = SqliteObjectKind::Table, .schema = "CREATE TABLE t(a, b) STRICT"});
  // An empty schema is still written, as "".
  page.objects.push_back({.name = "v", .kind = SqliteObjectKind::View, .schema = ""});
  page.columns = {"a", "b"};
  // Cells are text whatever their column holds, so 2.5 appears in quotes and the quote inside a
  // cell is escaped.
  page.rows = {{"1", "x\"y"}, {"2.5", ""}};
  page.has_more = true;
  EXPECT_EQ(serialize_sqlite_viewer_page(page),
            R"({"objects":[{"name":"t","kind":"table","schema":"CREATE TABLE t(a, b) STRICT"},)"
            R"({"name":"v","kind":"view","schema":""}],"columns":["a","b"],)"
            R"("rows":[["1","x\"y"],["2.5",""]],"hasMore":true})");
}

// The digits are the fewest that read back to the same double, and zeros fill the places up to the
// decimal point. So 0.1 + 0.2 needs seventeen digits, 3.0 loses its point, and
// 1.2345678901234568e20 ends in four zeros. Negative zero keeps its sign, NaN does not.
TEST(FormatFloat, ShortestPositionalText) {
  struct Case {
    double value;
    // An owned string, because the row for 1e300 builds its 300 zeros at run time.
    std::string expected;
  };
  const Case cases[] = {
      {2.5, "2.5"},
      {3.0, "3"},
      {1.0, "1"},
      {100.0, "100"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {-0.25, "-0.25"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1e21, "1000000000000000000000"},
      {123456789012.5, "123456789012.5"},
      // Large values keep their shortest digits, not every exact one.
      {1e300, "1" + std::string(300, '0')},
      {1.2345678901234568e20, "123456789012345680000"},
      {1e22, "10000000000000000000000"},
      {-1.5e-10, "-0.00000000015"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(format_float(c.value), c.expected);
  }
}

// The largest double has 17 significant digits and 292 zeros, 309 digits in all. The smallest
// values test the other end, with hundreds of zeros after the point.
TEST(FormatFloat, ExtremesReadBackWithoutAnExponent) {
  for (double value :
       {std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
        std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::min()}) {
    const std::string text = format_float(value);
    SCOPED_TRACE(text);
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos);
    // Exact equality is intended: the shortest digits must lead back to the very same double, with
    // no tolerance.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), value);
  }
  // 17976931348623157 followed by 292 zeros.
  EXPECT_EQ(format_float(std::numeric_limits<double>::max()), "17976931348623157" + std::string(292, '0'));
}

}  // namespace
}  // namespace tx::viewers
