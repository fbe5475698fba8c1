// The catalog's release, package and pin records, and the listing text of an
// official package.
#include "plugins/catalog_records.h"

#include <gtest/gtest.h>

#include <string>

#include "json/conversions.h"
#include "json/test_support.h"

namespace tx::plugins {
namespace {

using json::testing::read_from_text;
using json::testing::read_from_value;
using json::testing::text_error;
using json::testing::value_error;
using json::testing::without_position;

// One table holds both passing and failing reads, since the readers used here return a single
// string: the record written back in compact form, or the error text. A case therefore needs no
// flag saying which outcome it expects.
struct ReadCase {
  const char* what;
  std::string input;
  std::string expected;  // the record written back, or the error text
};

// Both arguments are spliced in as raw JSON, so a case can put a value of any kind under
// `package`. `more` lands between that value and the closing brace and has to bring its own
// leading comma. For example, the argument `"u"` gives a text that ends in `"package": "u"}`.
std::string release_with(std::string_view package, std::string_view more = "") {
  return R"({"id": "p", "version": "1.2.3", "name": "P", "author": "A", "permissions": ["x"],)"
         R"( "min_app_version": "0.9.0", "platforms": ["linux"], "package": )" +
         std::string(package) + std::string(more) + "}";
}

// The spaces after the colons and commas are deliberate input: the expected texts are compact, so
// a match shows that the record was parsed and written anew.
constexpr std::string_view kPackage =
    R"({"download_url": "https://c/p.zip", "size_bytes": 10, "sha256": "ab"})";

TEST(CatalogReleaseRecords, Read) {
  // Keys stand in declaration order at both levels. The case with extra keys expects this same
  // text, so neither `downloads` nor `mirror` may leave a trace.
  const std::string written =
      R"({"id":"p","version":"1.2.3","name":"P","author":"A","permissions":["x"],)"
      R"("min_app_version":"0.9.0","platforms":["linux"],)"
      R"("package":{"download_url":"https://c/p.zip","size_bytes":10,"sha256":"ab"}})";
  // Each failing case pins one rule. With `author` missing, `permissions` and the keys after it
  // are missing too, but the first absent key in declaration order is named. In the null case the
  // package is a valid array, so `platforms` is the only fault. -1 is an integer out of range,
  // hence "invalid value", while 10.5 is the wrong kind, hence "invalid type". The array of seven
  // stops just before `package`, the eighth element.
  const ReadCase cases[] = {
      {"a full release", release_with(kPackage), written},
      {"an extra key in each record is skipped",
       release_with(R"({"download_url": "https://c/p.zip", "size_bytes": 10, "sha256": "ab",
                        "mirror": 1})",
                    R"(, "downloads": {"n": 3})"),
       written},
      {"author missing", R"({"id": "p", "version": "1", "name": "P"})", "missing field `author`"},
      {"platforms null",
       R"({"id": "p", "version": "1", "name": "P", "author": "A", "permissions": [],
           "min_app_version": "0", "platforms": null, "package": ["u", 1, "s"]})",
       "invalid type: null, expected a sequence"},
      {"size_bytes -1", release_with(R"({"download_url": "u", "size_bytes": -1, "sha256": "s"})"),
       "invalid value: integer `-1`, expected u64"},
      {"size_bytes 10.5",
       release_with(R"({"download_url": "u", "size_bytes": 10.5, "sha256": "s"})"),
       "invalid type: floating point `10.5`, expected u64"},
      {"package without sha256", release_with(R"({"download_url": "u", "size_bytes": 1})"),
       "missing field `sha256`"},
      {"package as text", release_with(R"("u")"),
       R"(invalid type: string "u", expected struct Package)"},
      {"release as array of seven", R"(["p", "1", "P", "A", [], "0", []])",
       "invalid length 7, expected struct Release with 8 elements"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The same input goes through a parsed value and straight from text, and both routes have to
    // give the same result, down to the wording of the errors.
    EXPECT_EQ(read_from_value<Release>(c.input), c.expected);
    EXPECT_EQ(read_from_text<Release>(c.input), c.expected);
  }
  // The nested package may be an array too.
  EXPECT_EQ(
      read_plugin_release(json::parse_value(release_with(R"(["https://c/p.zip", 10, "ab"])"))),
      read_plugin_release(json::parse_value(release_with(kPackage))));
  // The largest u64 has to survive without a detour through a double, which cannot hold it
  // exactly. The ULL suffix is there because the number fits no signed 64-bit type.
  EXPECT_EQ(read_plugin_package(json::parse_value(
                R"({"download_url": "u", "size_bytes": 18446744073709551615, "sha256": "s"})")),
            (Package{.download_url = "u", .size_bytes = 18446744073709551615ULL, .sha256 = "s"}));
  // An array that is too long gets a different message from one that is too short: it gives the
  // length found but neither the record's name nor its field count.
  EXPECT_EQ(value_error<Package>(R"(["u", 1, "s", "x"])"),
            "invalid length 4, expected fewer elements in array");
}

TEST(CatalogReleaseRecords, WrittenInDeclarationOrderOrSortedAsValues) {
  // permissions and platforms are left unset on purpose. Both have to appear as [] in the output
  // and not be dropped, since the reader above demands `platforms` to be a sequence.
  const Release release{
      .id = "p",
      .version = "1.0.0",
      .name = "P",
      .author = "A",
      .min_app_version = "0.9.0",
      .package = {.download_url = "https://c/p.zip", .size_bytes = 7, .sha256 = "ff"}};
  // Declaration order puts `id` first, while the sorted form below starts with `author`. The
  // nested package changes too: `size_bytes` comes before `sha256` here and after it there.
  EXPECT_EQ(serialize_catalog_release(release),
            R"({"id":"p","version":"1.0.0","name":"P","author":"A","permissions":[],)"
            R"("min_app_version":"0.9.0","platforms":[],)"
            R"("package":{"download_url":"https://c/p.zip","size_bytes":7,"sha256":"ff"}})");
  // Placed as a value inside a larger reply, its keys come out sorted.
  EXPECT_EQ(json::to_text(json::to_json_value(release)),
            R"({"author":"A","id":"p","min_app_version":"0.9.0","name":"P",)"
            R"("package":{"download_url":"https://c/p.zip","sha256":"ff","size_bytes":7},)"
            R"("permissions":[],"platforms":[],"version":"1.0.0"})");
}

TEST(ReleasePinRecord, IsStrict) {
  // Unlike a release, a pin refuses a key it does not know, and the message lists the accepted
  // names in declaration order. The order of the keys in the input does not matter: the first case
  // starts with `sha256` and is still written with `id` first. The array form is accepted as well.
  const ReadCase cases[] = {
      {"three keys", R"({"sha256": "s", "id": "i", "version": "v"})",
       R"({"id":"i","version":"v","sha256":"s"})"},
      {"a fourth key", R"({"id": "i", "version": "v", "sha256": "s", "size": 1})",
       "unknown field `size`, expected one of `id`, `version`, `sha256`"},
      {"sha256 missing", R"({"id": "i", "version": "v"})", "missing field `sha256`"},
      {"array form", R"(["i", "v", "s"])", R"({"id":"i","version":"v","sha256":"s"})"},
      {"a number", "1", "invalid type: integer `1`, expected struct ReleasePin"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_from_value<ReleasePin>(c.input), c.expected);
    EXPECT_EQ(read_from_text<ReleasePin>(c.input), c.expected);
  }
  // Comparing the members directly shows that each array position lands in its own field, without
  // relying on the writer to reveal a swap.
  EXPECT_EQ(read_release_pin(json::parse_value(R"(["i", "v", "s"])")),
            (ReleasePin{.id = "i", .version = "v", .sha256 = "s"}));
}

// A listing whose parts each case may replace.
struct Listing {
  // The parts are raw JSON and not C++ values, so a case can supply 256, -1 or 1.0 and leave the
  // judgement to the reader.
  std::string schema_version = "1";
  // Holds the whole member with its key and trailing comma, so that a case can change the spelling
  // of the key itself.
  std::string category = R"("category": "Tools", )";
  // The quotes belong to the part; without them a case can pass a bare null.
  std::string caption = R"("shot")";
  std::string icon = R"({"path": "media/icon.png"})";
  // Follows the caption inside the screenshot object and so starts with a comma. An empty text
  // leaves the screenshot without provenance.
  std::string screenshot_tail =
      R"(, "provenance": {"type": "native_capture", "app_version": "0.9.60",
      "captured_at": "2024-05-01T10:00:00Z", "surface": "main"})";
  std::string screenshots;  // empty: one screenshot built from the parts above
  // False drops the key altogether, which is an error, whereas `screenshots` set to "[]" keeps the
  // key with an empty list, which is accepted.
  bool has_screenshots = true;
  // Placed after the last member, so it needs a leading comma. This is how a second `category`
  // gets into the object.
  std::string extra;

  // Joins the parts into one object. When `screenshots` is given, `caption` and `screenshot_tail`
  // have no effect; when `has_screenshots` is false, none of the three is used.
  std::string text() const {
    const std::string shots = screenshots.empty() ? R"([{"path": "media/s1.png", "caption": )" +
                                                        caption + screenshot_tail + "}]"
                                                  : screenshots;
    // The conditional needs its parentheses, because + binds more tightly than ?: and would
    // otherwise take the text before it into the condition.
    return "{\n  \"schema_version\": " + schema_version + ", " + category +
           R"("summary": "S", "description_markdown": "# D", "changelog_markdown": "",)" +
           "\n  \"icon\": " + icon + (has_screenshots ? ", \"screenshots\": " + shots : "") +
           extra + "\n}";
  }
};

TEST(CatalogListing, ReadsAWholeFile) {
  const Catalog catalog = parse_catalog_listing(Listing{}.text());
  EXPECT_EQ(catalog.schema_version, 1);
  EXPECT_EQ(catalog.icon.path, "media/icon.png");
  // ASSERT_EQ ends the test on a mismatch, so the next line cannot index into an empty vector.
  ASSERT_EQ(catalog.screenshots.size(), 1u);
  EXPECT_EQ(catalog.screenshots[0].provenance, (Provenance{.type = "native_capture",
                                                           .app_version = "0.9.60",
                                                           .captured_at = "2024-05-01T10:00:00Z",
                                                           .surface = "main"}));
  EXPECT_TRUE(parse_catalog_listing(Listing{.screenshots = "[]"}.text()).screenshots.empty());
  EXPECT_EQ(parse_catalog_listing(Listing{.caption = R"("")"}.text()).screenshots[0].caption, "");
  // 0 and 255 are the two ends of u8, and the values are not limited further. The refusals just
  // outside, -1 and 256, are in the next test.
  EXPECT_EQ(parse_catalog_listing(Listing{.schema_version = "0"}.text()).schema_version, 0);
  EXPECT_EQ(parse_catalog_listing(Listing{.schema_version = "255"}.text()).schema_version, 255);
  EXPECT_EQ(parse_catalog_listing(Listing{.icon = R"(["media/i.png"])"}.text()).icon.path,
            "media/i.png");
}

TEST(CatalogListing, RefusesWhatIsNotItsForm) {
  // Listings are strict at each level tried: the object itself, the icon and the provenance. In
  // the provenance case `app_version`, `captured_at` and `surface` are missing too, yet the
  // unknown `tool` is what gets reported, so an unknown key ends the read before missing ones are
  // looked for. 1.0 is refused although it is whole, because its kind is floating point.
  const ReadCase cases[] = {
      {"screenshots missing", Listing{.has_screenshots = false}.text(),
       "missing field `screenshots`"},
      {"a key in another case", Listing{.category = R"("Category": "Tools", )"}.text(),
       "unknown field `Category`, expected one of `schema_version`, `category`, `summary`, "
       "`description_markdown`, `changelog_markdown`, `icon`, `screenshots`"},
      {"an extra provenance key",
       Listing{.screenshot_tail = R"(, "provenance": {"type": "t", "tool": "x"})"}.text(),
       "unknown field `tool`, expected one of `type`, `app_version`, `captured_at`, `surface`"},
      {"an extra icon key", Listing{.icon = R"({"path": "p", "alt": "a"})"}.text(),
       "unknown field `alt`, expected `path`"},
      {"schema_version 256", Listing{.schema_version = "256"}.text(),
       "invalid value: integer `256`, expected u8"},
      {"schema_version -1", Listing{.schema_version = "-1"}.text(),
       "invalid value: integer `-1`, expected u8"},
      {"schema_version 1.0", Listing{.schema_version = "1.0"}.text(),
       "invalid type: floating point `1.0`, expected u8"},
      {"caption null", Listing{.caption = "null"}.text(), "invalid type: null, expected a string"},
      {"icon as bare text", Listing{.icon = R"("media/icon.png")"}.text(),
       R"(invalid type: string "media/icon.png", expected struct MediaPath)"},
      {"category twice", Listing{.extra = R"(, "category": "Other")"}.text(),
       "duplicate field `category`"},
      {"screenshot without provenance", Listing{.screenshot_tail = ""}.text(),
       "missing field `provenance`"},
      {"text after the object", Listing{}.text() + " x", "trailing characters"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(without_position(text_error<Catalog>(c.input)), c.expected);
  }
  // Missing keys are looked for in declaration order: `summary` before `icon`.
  EXPECT_EQ(
      text_error<Catalog>(R"({"schema_version": 1, "category": "c", "description_markdown": "",
                                    "changelog_markdown": "", "screenshots": []})"),
      "missing field `summary` at line 2 column 80");
  // The three bytes are a UTF-8 byte order mark. It is not skipped, so the read fails at the very
  // first column.
  EXPECT_EQ(text_error<Catalog>("\xEF\xBB\xBF" + Listing{}.text()),
            "expected value at line 1 column 1");
}

}  // namespace
}  // namespace tx::plugins
