/*
 * Checks the pure text-to-text rules for settings documents: structural JSON comparison, the
 * three-way merge for main window saves, and the filter and merge for viewer windows. Nothing here
 * touches the disk. The tests are tables whose rows give input documents and one expected string,
 * either the resulting document or the error text. Results are compared as text, so they also pin
 * down the written form, with sorted keys and no spaces. The three-way merge relies on the
 * comparison to decide what counts as a change, which is why number forms matter in both.
 */
#include "config/settings_merge.h"

#include <gtest/gtest.h>

#include "json/json.h"

namespace tx::config {
namespace {

TEST(JsonEqual, ComparesStructurally) {
  struct Row {
    std::string_view a, b;
    bool equal;
  };
  // Member order in an object is ignored, but element order in an array counts, and a null member
  // differs from a missing one. 18446744073709551615 is the largest unsigned 64-bit value and has
  // the same bits as a signed -1, so that row fails if integers are compared by bits alone.
  const Row rows[] = {
      {"1", "1", true},
      {"1", "1.0", false},  // integral and fractional never match
      {"1.5", "1.50", true},
      {"-3", "-3", true},
      {"-3", "3", false},
      {"18446744073709551615", "-1", false},
      {"\"a\"", "\"a\"", true},
      {"\"1\"", "1", false},
      {"null", "null", true},
      {"null", "false", false},
      {"[1,2]", "[1,2]", true},
      {"[1,2]", "[2,1]", false},
      {"[1]", "[1,1]", false},
      {"{\"a\":1,\"b\":[true]}", "{\"b\":[true],\"a\":1}", true},
      {"{\"a\":1}", "{\"a\":1,\"b\":null}", false},
      {"{\"a\":1}", "{\"a\":1.0}", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(json_equal(json::parse_value(row.a), json::parse_value(row.b)), row.equal)
        << row.a << " vs " << row.b;
  }
}

struct MergeRow {
  std::string name;
  std::string stored;
  std::optional<std::string> base;
  std::string incoming;
  std::string expected;  // the merged document, or the error text
};

// Puts success and failure into one string, so a row needs no separate flag for which of the two
// it expects.
void expect_merge(const MergeRow& row) {
  const auto merged = merge_settings_three_way(row.stored, row.base, row.incoming);
  EXPECT_EQ(merged.has_value() ? *merged : merged.error().text(), row.expected) << row.name;
}

TEST(MergeSettingsThreeWay, TakesOnlyWhatTheWriterChanged) {
  // Each setting is judged on its own. If incoming equals base, the stored value stays; if
  // incoming equals stored, there is nothing to settle; if stored still equals base, incoming
  // wins; otherwise it is a conflict. With stored 2, base 1 and incoming 3, none of the first
  // three holds, so the merge fails. A setting missing from incoming is kept, so a writer can't
  // delete by leaving it out. Only "state" and "version" are taken from incoming, which is why
  // "extra" disappears.
  const MergeRow rows[] = {
      {"absent base makes every changed setting a conflict", R"({"state":{"x":1}})", std::nullopt,
       R"({"state":{"x":2}})", "CONFIG_CONCURRENT_CHANGE"},
      {"absent base, unchanged value", R"({"state":{"x":1}})", std::nullopt, R"({"state":{"x":1}})",
       R"({"state":{"x":1}})"},
      {"own change over an untouched store", R"({"state":{"x":1,"y":1}})",
       R"({"state":{"x":1,"y":1}})", R"({"state":{"x":2,"y":1}})", R"({"state":{"x":2,"y":1}})"},
      {"the other writer's change is kept", R"({"state":{"x":2,"y":1}})",
       R"({"state":{"x":1,"y":1}})", R"({"state":{"x":1,"y":5}})", R"({"state":{"x":2,"y":5}})"},
      {"both changed the same setting differently", R"({"state":{"x":2}})", R"({"state":{"x":1}})",
       R"({"state":{"x":3}})", "CONFIG_CONCURRENT_CHANGE"},
      {"both changed it to the same value", R"({"state":{"x":2}})", R"({"state":{"x":1}})",
       R"({"state":{"x":2}})", R"({"state":{"x":2}})"},
      {"a setting removed by the writer stays", R"({"state":{"x":1,"gone":true}})",
       R"({"state":{"x":1,"gone":true}})", R"({"state":{"x":1}})",
       R"({"state":{"gone":true,"x":1}})"},
      {"a new setting is added", R"({"state":{}})", R"({"state":{}})",
       R"({"state":{"new":[1,{"b":2,"a":1}]}})", R"({"state":{"new":[1,{"a":1,"b":2}]}})"},
      {"changed a setting someone else removed", R"({"state":{}})", R"({"state":{"x":1}})",
       R"({"state":{"x":2}})", "CONFIG_CONCURRENT_CHANGE"},
      {"missing stored state is created", R"({"other":1})", std::nullopt,
       R"({"state":{"x":1},"extra":2})", R"({"other":1,"state":{"x":1}})"},
      {"a base state that is not an object counts as empty", R"({"state":{}})", R"({"state":5})",
       R"({"state":{"x":1}})", R"({"state":{"x":1}})"},
      {"numbers of another form are a change", R"({"state":{"x":1}})", R"({"state":{"x":1}})",
       R"({"state":{"x":1.0}})", R"({"state":{"x":1.0}})"},
  };
  for (const auto& row : rows) expect_merge(row);
}

TEST(MergeSettingsThreeWay, RefusesDocumentsOfTheWrongForm) {
  // Each row breaks one input and leaves the others usable, so the error names the culprit. A
  // stored {} without "state" is acceptable, whereas a "state" of the wrong type, null included,
  // is not. A base that isn't JSON is an error too, unlike a base whose "state" is merely no
  // object.
  const MergeRow rows[] = {
      {"stored not JSON", "{", std::nullopt, R"({"state":{}})", "Invalid stored settings"},
      {"stored not an object", "[]", std::nullopt, R"({"state":{}})", "Invalid stored settings"},
      {"stored state not an object", R"({"state":[]})", std::nullopt, R"({"state":{}})",
       "Invalid stored settings state"},
      {"stored state null", R"({"state":null})", std::nullopt, R"({"state":{}})",
       "Invalid stored settings state"},
      {"base not JSON", "{}", "nope", R"({"state":{}})", "Invalid settings baseline"},
      {"incoming not JSON", "{}", std::nullopt, "", "Invalid incoming settings"},
      {"incoming without state", "{}", std::nullopt, R"({"version":1})", "Invalid settings state"},
      {"incoming state not an object", "{}", std::nullopt, R"({"state":null})",
       "Invalid settings state"},
      {"incoming not an object", "{}", std::nullopt, "[1]", "Invalid settings state"},
  };
  for (const auto& row : rows) expect_merge(row);
}

TEST(MergeSettingsThreeWay, SettlesTheVersion) {
  struct Row {
    // These hold raw JSON text, not plain strings, so a version may be a number, an object or a
    // quoted string. An empty optional means the document has no version member.
    std::optional<std::string> stored, base;
    std::string incoming;
    std::optional<std::string> result;  // nothing: conflict
  };
  // The version follows the same idea as a setting. With stored 2 and base 1, an incoming 1 is no
  // change and the 2 stays, while an incoming 3 conflicts. When the stored version is missing, an
  // incoming one is taken if it equals the base or if the base has none either. An incoming 2 over
  // base 1 conflicts, because the stored version no longer matches the base.
  const Row rows[] = {
      {"1", "1", "2", "2"},
      {"2", "1", "2", "2"},
      {"2", "1", "1", "2"},
      {"2", "1", "3", std::nullopt},
      {"1", std::nullopt, "1", "1"},
      {"1", std::nullopt, "2", std::nullopt},
      {std::nullopt, std::nullopt, "7", "7"},
      {std::nullopt, "1", "1", "1"},
      {std::nullopt, "1", "2", std::nullopt},
      {"{\"a\":[1]}", "{\"a\":[1]}", "\"v2\"", "\"v2\""},
  };
  // Pastes the version text in unquoted, so "\"v2\"" arrives as a JSON string and "2" as a number.
  // Without a version it still gives a full document, so the base in these rows is always present
  // and at most lacks its version.
  auto document = [](const std::optional<std::string>& version) {
    return version ? R"({"state":{},"version":)" + *version + "}" : std::string(R"({"state":{}})");
  };
  for (const auto& row : rows) {
    const auto merged =
        merge_settings_three_way(document(row.stored), document(row.base), document(row.incoming));
    // Names the failing row, with "-" for a missing version: "- 1 2" is nothing stored, base 1,
    // incoming 2.
    const std::string label =
        row.stored.value_or("-") + " " + row.base.value_or("-") + " " + row.incoming;
    if (row.result) {
      EXPECT_EQ(merged.has_value() ? *merged : merged.error().text(),
                document(row.result)) << label;
    } else {
      EXPECT_EQ(merged.error().text(), "CONFIG_CONCURRENT_CHANGE") << label;
    }
  }
  // Without an incoming version the stored one stays.
  EXPECT_EQ(
      merge_settings_three_way(R"({"state":{},"version":3})", R"({"version":1})", R"({"state":{}})")
          .value(),
      R"({"state":{},"version":3})");
}

TEST(MergeViewerSettings, TakesOnlyViewerPreferencesOfTheSameKind) {
  struct Row {
    std::string name;
    std::string key;
    std::string stored;
    std::string content;
    std::string expected;
  };
  const std::string stored = R"({"state":{"quickViewZoom":"fit","theme":"dark"},"version":4})";
  // A setting is taken only if its name is a viewer one and its value is of the same kind as the
  // stored value. With nothing stored under the name there is no kind to match, so the first row
  // adds both viewer settings. A mismatch drops that setting quietly and the merge still succeeds.
  // The content's version is ignored, even when the stored document has none.
  const Row rows[] = {
      {"only the viewer names are written", "tx-settings", R"({"state":{"theme":"dark"}})",
       R"({"state":{"theme":"light","quickViewZoom":2,"imageViewerFit":true},"version":9})",
       R"({"state":{"imageViewerFit":true,"quickViewZoom":2,"theme":"dark"}})"},
      {"a value of another kind is ignored", "tx-settings", stored,
       R"({"state":{"quickViewZoom":2,"theme":"light"}})",
       R"({"state":{"quickViewZoom":"fit","theme":"dark"},"version":4})"},
      {"null and array count as one kind", "tx-settings", R"({"state":{"miniViewerList":null}})",
       R"({"state":{"miniViewerList":[1]}})", R"({"state":{"miniViewerList":[1]}})"},
      {"integers and fractions are both numbers", "tx-settings", R"({"state":{"quickViewZoom":1}})",
       R"({"state":{"quickViewZoom":1.5}})", R"({"state":{"quickViewZoom":1.5}})"},
      {"another key", "tx-panels", stored, R"({"state":{}})", "Viewer settings write denied"},
      {"empty content", "tx-settings", stored, "", "Viewer settings write denied"},
      {"stored not JSON", "tx-settings", "{", R"({"state":{}})", "Viewer settings not initialized"},
      {"content not JSON", "tx-settings", stored, "{", "Invalid viewer settings"},
      {"content state not an object", "tx-settings", stored, R"({"state":1})",
       "Invalid viewer preferences"},
      {"stored state missing", "tx-settings", "{}", R"({"state":{}})",
       "Invalid existing preferences"},
  };
  for (const auto& row : rows) {
    const auto merged = merge_viewer_settings(row.key, row.stored, row.content);
    EXPECT_EQ(merged.has_value() ? *merged : merged.error().text(), row.expected) << row.name;
  }
}

TEST(MergeViewerSettings, HonoursTheSizeLimits) {
  const std::string stored = R"({"state":{}})";
  auto preference = [](std::size_t written_size) {
    // "\"" + text + "\"" is the written form.
    return R"({"state":{"quickViewNote":")" + std::string(written_size - 2, 'a') + R"("}})";
  };
  EXPECT_EQ(merge_viewer_settings("tx-settings", stored, preference(16'384)).value(),
            preference(16'384));
  // One byte over the limit drops just this preference. The call still succeeds and returns the
  // stored document as it was.
  EXPECT_EQ(merge_viewer_settings("tx-settings", stored, preference(16'385)).value(), stored);

  std::string largest = R"({"state":{"quickViewZoom":3}})";
  // Trailing spaces are valid JSON whitespace, so the text grows to exactly the limit without
  // changing its meaning. The padding is gone from the result because the document is written out
  // again.
  largest.resize(kMaxViewerContentBytes, ' ');
  EXPECT_EQ(merge_viewer_settings("tx-settings", stored, largest).value(),
            R"({"state":{"quickViewZoom":3}})");
  // One byte more and the whole content is refused with an error, unlike a single oversized
  // preference, which is just left out.
  largest.push_back(' ');
  EXPECT_EQ(merge_viewer_settings("tx-settings", stored, largest).error().text(),
            "Viewer settings write denied");
}

TEST(FilterViewerReadableSettings, KeepsOnlyWhatAViewerMayRead) {
  // "themeX" is dropped because shared names have to match in full, while viewer names match by
  // prefix, so a bare "quickView" passes. A "state" that isn't an object, or a document that isn't
  // one, passes through and is only rewritten in compact form. Text that isn't JSON is an error.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {R"({"version": 2, "state": {"theme": "dark", "imageViewerZoom": 1, "lastFolder": "/home",
          "language": "de", "themeX": 1, "quickView": {}, "miniViewerA": null}})",
       R"({"state":{"imageViewerZoom":1,"language":"de","miniViewerA":null,"quickView":{},)"
       R"("theme":"dark"},"version":2})"},
      {R"({"state": [1], "b": 1, "a": 2})", R"({"a":2,"b":1,"state":[1]})"},
      {"[3, 4]", "[3,4]"},
      {"{", "Invalid settings"},
  };
  for (const auto& [text, expected] : rows) {
    const auto filtered = filter_viewer_readable_settings(text);
    EXPECT_EQ(filtered.has_value() ? *filtered : filtered.error().text(), expected) << text;
  }
  // These general settings shape how a viewer looks and behaves, so it may read them, but it must
  // not change them for the whole application.
  for (std::string_view name :
       {"theme", "language", "uiIconTheme", "shortcutConfig", "enableOverlayBlur",
        "syntaxHighlighting", "enableTransparency", "interfaceBackdropEffect"}) {
    EXPECT_TRUE(is_viewer_readable_setting(name)) << name;
    EXPECT_FALSE(is_viewer_writable_setting(name)) << name;
  }
}

}  // namespace
}  // namespace tx::config
