// The strict reader of "catalog.json": every key required, no other key, no
// null, the array form, and where reading stopped.
#include <gtest/gtest.h>

#include "official_fixture.h"
#include "plugins/catalog_records.h"

namespace tx::plugin_test {
namespace {

// Feeds catalog text to parse_catalog_listing and checks either the values read or the message of
// the json::Error it throws. read_failure turns that exception into a string, empty when the text
// reads, and replaced() makes each faulty text from the valid one that catalog_json builds, so a
// case differs from good input in one known place.
std::string read_failure(const std::string& text) {
  try {
    plugins::parse_catalog_listing(text);
    return "";
  } catch (const json::Error& error) {
    return error.what();
  }
}

// Changes the first match only. If the fixture no longer contains the searched text, the
// expectation fails and string::replace throws, so a case cannot run on unchanged text unnoticed.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(CatalogListing, ReadsEveryKey) {
  // All four kinds of JSON white space stand around the object, and none of them may count as
  // trailing text.
  const plugins::Catalog listing = plugins::parse_catalog_listing(" \r\n\t" + catalog_json(1) + "\n ");
  EXPECT_EQ(listing.schema_version, 1);
  EXPECT_EQ(listing.category, "Tools");
  EXPECT_EQ(listing.icon.path, "media/icon.png");
  ASSERT_EQ(listing.screenshots.size(), 1u);
  EXPECT_EQ(listing.screenshots[0].path, "media/screenshots/01.png");
  EXPECT_EQ(listing.screenshots[0].provenance,
            (plugins::Provenance{"native_capture", "0.9.60", "2024-05-01T12:00:00Z", "panel"}));
}

TEST(CatalogListing, EdgeCases) {
  const std::string base = catalog_json(1);
  // The message lists the keys in this order, which also decides what is reported first: with
  // summary and icon both absent, summary is named.
  const std::string keys =
      "`schema_version`, `category`, `summary`, `description_markdown`, `changelog_markdown`, `icon`, `screenshots`";
  // The version must fit in eight bits: 0 and 255 read, 256, -1 and 1.0 do not. An object may also
  // be written as an array of its values in order, so ["media/icon.png"] is an icon, while []
  // lacks the path. An empty caption is accepted, null is not.
  const struct {
    std::string label;
    std::string text;
    std::string expected;  // a part of the message; empty: reads
  } cases[] = {
      {"no screenshots", catalog_json(0), ""},
      {"screenshots absent", replaced(base, R"(,"screenshots":[)" + screenshot_json(1) + "]", ""),
       "missing field `screenshots`"},
      {"summary and icon absent, summary first",
       replaced(replaced(base, R"("summary":"Does things",)", ""), R"("icon":{"path":"media/icon.png"},)", ""),
       "missing field `summary`"},
      {"other case", replaced(base, R"("category")", R"("Category")"), "unknown field `Category`, expected one of " + keys},
      {"extra provenance key", replaced(base, R"("surface":"panel")", R"("surface":"panel","x":1)"),
       "unknown field `x`, expected one of `type`, `app_version`, `captured_at`, `surface`"},
      {"schema 256", replaced(base, R"("schema_version":1)", R"("schema_version":256)"), "expected u8"},
      {"schema -1", replaced(base, R"("schema_version":1)", R"("schema_version":-1)"), "at line 1"},
      {"schema 1.0", replaced(base, R"("schema_version":1)", R"("schema_version":1.0)"), "at line 1"},
      {"schema 0", replaced(base, R"("schema_version":1)", R"("schema_version":0)"), ""},
      {"schema 255", replaced(base, R"("schema_version":1)", R"("schema_version":255)"), ""},
      {"empty caption", replaced(base, R"("caption":"Main view")", R"("caption":"")"), ""},
      {"null caption", replaced(base, R"("caption":"Main view")", R"("caption":null)"), "at line 1"},
      {"icon as string", replaced(base, R"("icon":{"path":"media/icon.png"})", R"("icon":"media/icon.png")"), "at line 1"},
      {"icon as array", replaced(base, R"("icon":{"path":"media/icon.png"})", R"("icon":["media/icon.png"])"), ""},
      {"icon as empty array", replaced(base, R"("icon":{"path":"media/icon.png"})", R"("icon":[])"), "at line 1"},
      {"category twice", replaced(base, R"("category":"Tools")", R"("category":"Tools","category":"Tools")"),
       "duplicate field `category`"},
      {"screenshot without provenance",
       replaced(base, R"(,"provenance":{"type":"native_capture","app_version":"0.9.60","captured_at":"2024-05-01T12:00:00Z","surface":"panel"})", ""),
       "missing field `provenance`"},
      {"trailing text", base + " x", "at line 1"},
      {"byte-order mark", "\xEF\xBB\xBF" + base, "at line 1 column"},
  };
  for (const auto& test_case : cases) {
    const std::string failure = read_failure(test_case.text);
    // An empty expected text needs a branch of its own, since find("") matches in every string and
    // would let any failure pass.
    if (test_case.expected.empty()) {
      EXPECT_EQ(failure, "") << test_case.label;
    } else {
      EXPECT_NE(failure.find(test_case.expected), std::string::npos) << test_case.label << ": " << failure;
      // Every failure must also say where reading stopped, even when the case looks for another
      // part of the message.
      EXPECT_NE(failure.find(" at line "), std::string::npos) << test_case.label << ": " << failure;
    }
  }
}

}  // namespace
}  // namespace tx::plugin_test
