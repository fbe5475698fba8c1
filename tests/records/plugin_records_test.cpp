// The plugin manifest with its capabilities, the install replies that carry
// it, the plugin HTTP requests and replies, and the agent-skill replies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/test_support.h"
#include "plugins/agent_skill_records.h"
#include "plugins/plugin_http_records.h"
#include "plugins/plugin_install_records.h"
#include "plugins/plugin_manifest.h"

namespace tx::plugins {
namespace {

using json::testing::read_from_text;
using json::testing::read_from_value;
using json::testing::text_error;
using json::testing::value_error;

// The seven required texts and the smallest capabilities, as a JSON fragment
// that each case completes.
constexpr std::string_view kRequiredKeys =
    R"("id": "demo", "name": "Demo", "version": "1.0.0", "author": "A", "description": "D",)"
    R"( "type": "tool", "entryPoint": "index.js")";

// Splices `more` in after the capabilities object, so it must be empty or begin with a comma. A
// key repeated in `more` therefore stands later in the text than the required one, which the
// repeated-key test relies on.
std::string manifest_with(std::string_view more) {
  return "{" + std::string(kRequiredKeys) + ", \"capabilities\": {\"readonly\": false}" +
         std::string(more) + "}";
}

// What the smallest manifest writes back: all 21 keys, 12 of them null.
constexpr std::string_view kSmallestWritten =
    R"({"id":"demo","name":"Demo","version":"1.0.0","author":"A","description":"D","type":"tool",)"
    R"("entryPoint":"index.js","scheme":null,"readme":null,"icon":null,"iconUrl":null,"path":null,)"
    R"("showInToolsMenu":null,"shortcuts":null,"pluginUiVersion":null,"preferredLocation":null,)"
    R"("configSchema":null,"permissions":[],"minAppVersion":null,"platforms":null,)"
    R"("capabilities":{"readonly":false,"no_stream":null,"preferredViewMode":null}})";

// The record counterpart of `manifest_with("")`. It leaves capabilities and permissions to their
// defaults, and the install reply tests depend on those defaults writing exactly
// `kSmallestWritten`: readonly false, an empty permission list and null for the rest.
PluginManifest smallest_manifest() {
  return PluginManifest{.id = "demo",
                        .name = "Demo",
                        .version = "1.0.0",
                        .author = "A",
                        .description = "D",
                        .type = "tool",
                        .entry_point = "index.js"};
}

// One input with the single string that reading it must give. Success and failure share
// `expected`: a text starting with a brace is the record written back, and other texts are error
// messages.
struct ReadCase {
  const char* what;
  std::string input;
  // Carries no line or column, because the same string has to match the value reader and the text
  // reader.
  std::string expected;  // the manifest written back, or the error text
};

// Runs each input through a parsed JSON value and straight from text, and demands the same
// outcome. Inputs on which the two readers differ, such as a repeated key, have tests of their
// own.
TEST(PluginManifestRecord, ReadsFromValueAndTextAlike) {
  // Left open and without capabilities, so a case can close it at once or supply broken
  // capabilities. `manifest_with` cannot serve there, since it always puts in a valid capabilities
  // object.
  const std::string required = "{" + std::string(kRequiredKeys);
  // Values are checked as they are met, and absent keys only afterwards in declaration order:
  // `{"id": 5}` fails on the 5 although other required keys are absent too. Optional fields take
  // null as none, whereas `permissions` may be left out but not be null. For a u8, 256 and -1 are
  // whole numbers out of range and give "invalid value", while 1.0 is another kind of number and
  // gives "invalid type".
  const ReadCase cases[] = {
      {"smallest manifest", manifest_with(""), std::string(kSmallestWritten)},
      {"nulls read as none", manifest_with(R"(, "showInToolsMenu": null, "platforms": null,
                                              "shortcuts": null, "configSchema": null)"),
       std::string(kSmallestWritten)},
      {"an extra key is dropped", manifest_with(R"(, "homepage": {"x": [1]})"),
       std::string(kSmallestWritten)},
      {"capabilities missing", required + "}", "missing field `capabilities`"},
      {"capabilities empty", required + R"(, "capabilities": {}})", "missing field `readonly`"},
      {"capabilities null", required + R"(, "capabilities": null})",
       "invalid type: null, expected struct PluginCapabilities"},
      {"author and type missing: author first",
       R"({"id": "d", "name": "n", "version": "v", "description": "d", "entryPoint": "e",
           "capabilities": {"readonly": true}})",
       "missing field `author`"},
      {"name and type missing: name first",
       R"({"id": "d", "version": "v", "author": "a", "description": "d", "entryPoint": "e",
           "capabilities": {"readonly": true}})",
       "missing field `name`"},
      {"a wrong kind is reported before a missing key", R"({"id": 5})",
       "invalid type: integer `5`, expected a string"},
      {"entryPoint in another case is not the key",
       R"({"id": "d", "name": "n", "version": "v", "author": "a", "description": "d",
           "type": "t", "EntryPoint": "e", "capabilities": {"readonly": true}})",
       "missing field `entryPoint`"},
      {"permissions null", manifest_with(R"(, "permissions": null)"),
       "invalid type: null, expected a sequence"},
      {"permissions holding a number", manifest_with(R"(, "permissions": ["a", 1])"),
       "invalid type: integer `1`, expected a string"},
      {"pluginUiVersion 256", manifest_with(R"(, "pluginUiVersion": 256)"),
       "invalid value: integer `256`, expected u8"},
      {"pluginUiVersion -1", manifest_with(R"(, "pluginUiVersion": -1)"),
       "invalid value: integer `-1`, expected u8"},
      {"pluginUiVersion 1.0", manifest_with(R"(, "pluginUiVersion": 1.0)"),
       "invalid type: floating point `1.0`, expected u8"},
      {"showInToolsMenu as text", manifest_with(R"(, "showInToolsMenu": "true")"),
       R"(invalid type: string "true", expected a boolean)"},
      {"readonly as text", required + R"(, "capabilities": {"readonly": "false"}})",
       R"(invalid type: string "false", expected a boolean)"},
      {"capabilities as text", required + R"(, "capabilities": "ro"})",
       R"(invalid type: string "ro", expected struct PluginCapabilities)"},
      {"a manifest as a number", "7", "invalid type: integer `7`, expected struct PluginManifest"},
  };
  for (const ReadCase& c : cases) {
    // Adds the case name to a failure message. The checks below do not stop the loop, so one run
    // reports all failing cases.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_from_value<PluginManifest>(c.input), c.expected);
    EXPECT_EQ(read_from_text<PluginManifest>(c.input), c.expected);
  }
}

// Gives each key a value other than null, so a field lost on reading or writing shows up as a
// difference in the text.
TEST(PluginManifestRecord, EveryFieldRoundTrips) {
  // Must already look as the writer would put it: no spaces, keys in declaration order, and the
  // keys inside `configSchema` sorted. Otherwise the text comparison fails even when the record
  // was read correctly. The values include edges: an empty shortcut, a permission given twice and
  // 255, the highest u8.
  const std::string text =
      R"({"id":"x","name":"X","version":"2.0.0","author":"Au","description":"De","type":"filesystem",)"
      R"("entryPoint":"main.js","scheme":"xs","readme":"# X","icon":"box","iconUrl":"https://i",)"
      R"("path":"/p","showInToolsMenu":true,"shortcuts":["Ctrl+1",""],"pluginUiVersion":255,)"
      R"("preferredLocation":"left","configSchema":{"a":[1,2.5,null],"b":"t"},)"
      R"("permissions":["filesystem.read","filesystem.read"],"minAppVersion":"0.9.60",)"
      R"("platforms":["linux","windows"],)"
      R"("capabilities":{"readonly":true,"no_stream":false,"preferredViewMode":"branch"}})";
  const PluginManifest manifest = parse_plugin_manifest(text);
  EXPECT_EQ(manifest.plugin_ui_version, 255);
  EXPECT_EQ(manifest.permissions.size(), 2u);  // duplicates are kept
  EXPECT_EQ(serialize_plugin_manifest(manifest), text);
  // Compares whole records, so a field that the two readers fill differently is caught even if the
  // writer would hide it.
  EXPECT_EQ(read_plugin_manifest(json::parse_value(text)), manifest);
}

// Objects inside the schema come out sorted, including those nested in arrays, while array
// elements keep their order. The manifest's own keys stay in declaration order and are not
// affected.
TEST(PluginManifestRecord, ConfigSchemaIsWrittenWithSortedKeysAtEveryLevel) {
  // The keys are given in reverse at three depths: z before a, y before b, d before c. Sorting
  // only the outer object would leave `y` ahead of `b` and fail the search below.
  const PluginManifest manifest = read_plugin_manifest(json::parse_value(
      manifest_with(R"(, "configSchema": {"z": {"y": 1, "b": [{"d": 0, "c": 0}]}, "a": "s"})")));
  const std::string written = serialize_plugin_manifest(manifest);
  // Looks for the schema fragment alone, so the test does not depend on how the other fields are
  // written.
  EXPECT_NE(written.find(R"("configSchema":{"a":"s","z":{"b":[{"c":0,"d":0}],"y":1}})"),
            std::string::npos)
      << written;
  // Any kind but null is kept: a bare number is a schema too.
  EXPECT_EQ(read_plugin_manifest(json::parse_value(manifest_with(R"(, "configSchema": 0)")))
                .config_schema,
            json::Value(0));
}

// A manifest may also be an array whose positions follow the declaration order of the 21 keys,
// `id` at 0 and `capabilities` at 20. A null keeps an optional place, but leaving out an optional
// position is an error, unlike leaving out its key in an object.
TEST(PluginManifestRecord, ArrayForm) {
  const std::string object = manifest_with("");
  // Positions 0 to 6, the seven required texts, each already quoted as JSON.
  std::vector<std::string> values = {R"("demo")", R"("Demo")", R"("1.0.0")",   R"("A")",
                                     R"("D")",    R"("tool")", R"("index.js")"};
  // Fills positions 7 to 19 with null, which their optional fields read as none.
  values.resize(20, "null");
  // Position 17 is `permissions`, which rejects null, so it needs a real list.
  values[17] = "[]";
  // Lands at position 20 and brings the total to 21. It has to follow the resize, or the nulls
  // would be placed after it.
  values.push_back(R"({"readonly": false})");
  // Builds an array of the first `count` values and pads with null beyond the 21 known ones, so 22
  // gives one element too many. It holds `values` by reference, so the change to position 20
  // further down is seen by the last call.
  const auto array_of = [&](std::size_t count) {
    std::string text = "[";
    for (std::size_t index = 0; index < count; ++index) {
      // The second conditional yields a std::string, which is what makes the plus join texts
      // rather than add pointers.
      text += (index == 0 ? "" : ", ") + (index < values.size() ? values[index] : "null");
    }
    return text + "]";
  };
  EXPECT_EQ(read_from_value<PluginManifest>(array_of(21)), kSmallestWritten);
  EXPECT_EQ(read_from_text<PluginManifest>(array_of(21)), kSmallestWritten);
  // Only `permissions` (position 17) has a default, so 17 values report 18.
  EXPECT_EQ(value_error<PluginManifest>(array_of(17)),
            "invalid length 18, expected struct PluginManifest with 21 elements");
  // The number reported is the first position that could not be filled. With 20 values, positions
  // 0 to 19 are present and `capabilities` at 20 is not, so the message says 20.
  EXPECT_EQ(value_error<PluginManifest>(array_of(20)),
            "invalid length 20, expected struct PluginManifest with 21 elements");
  // For a surplus the number is the full element count instead, here 22, and the wording changes
  // too.
  EXPECT_EQ(value_error<PluginManifest>(array_of(22)),
            "invalid length 22, expected fewer elements in array");
  // The nested capabilities may be an array of their three values as well.
  values[20] = R"([true, null, "thumbnails"])";
  EXPECT_EQ(read_plugin_manifest(json::parse_value(array_of(21))).capabilities,
            (PluginCapabilities{.readonly = true, .preferred_view_mode = "thumbnails"}));
}

// The array order is readonly, no_stream, preferredViewMode. `[true]` reports length 2 rather than
// 1 because an absent no_stream takes its default, and the first position that fails is the view
// mode at index 2. In an object, `noStream` is just an unknown key, so its value 5 is skipped
// without a check of its kind.
TEST(PluginCapabilitiesRecord, ReadsObjectsAndArrays) {
  const ReadCase cases[] = {
      {"only readonly", R"({"readonly": true})",
       R"({"readonly":true,"no_stream":null,"preferredViewMode":null})"},
      {"camel-case noStream is not the key", R"({"readonly": true, "noStream": 5})",
       R"({"readonly":true,"no_stream":null,"preferredViewMode":null})"},
      {"no_stream as text", R"({"readonly": true, "no_stream": "yes"})",
       R"(invalid type: string "yes", expected a boolean)"},
      {"full array", R"([false, true, "normal"])",
       R"({"readonly":false,"no_stream":true,"preferredViewMode":"normal"})"},
      {"empty array", "[]", "invalid length 0, expected struct PluginCapabilities with 3 elements"},
      {"one value", "[true]",
       "invalid length 2, expected struct PluginCapabilities with 3 elements"},
      {"two values", "[true, null]",
       "invalid length 2, expected struct PluginCapabilities with 3 elements"},
      {"readonly null in an array", "[null, null, null]", "invalid type: null, expected a boolean"},
      {"view mode as number", "[true, null, 1]", "invalid type: integer `1`, expected a string"},
      {"null", "null", "invalid type: null, expected struct PluginCapabilities"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_from_value<PluginCapabilities>(c.input), c.expected);
    EXPECT_EQ(read_from_text<PluginCapabilities>(c.input), c.expected);
  }
  // Checked from a value only; the shared loop above holds the inputs for which both readers give
  // the same text.
  EXPECT_EQ(value_error<PluginCapabilities>("[true, null, null, null]"),
            "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(read_plugin_capabilities(json::parse_value(R"({"readonly": true})")),
            PluginCapabilities{.readonly = true});
}

// The text reader meets both `id` keys and refuses the second. Parsing into a value first leaves
// one entry per key, the later one, so the record reader cannot notice the repetition.
TEST(PluginManifestRecord, RepeatedKeyFailsOnlyInText) {
  const std::string twice = manifest_with(R"(, "id": "again")");
  // `text_error` keeps the position, which is removed here so that the check does not hang on the
  // layout of `kRequiredKeys`.
  EXPECT_EQ(json::testing::without_position(text_error<PluginManifest>(twice)),
            "duplicate field `id`");
  EXPECT_EQ(read_plugin_manifest(json::parse_value(twice)).id, "again");
}

TEST(PluginManifestRecord, TextErrorsCarryTheirPosition) {
  EXPECT_EQ(text_error<PluginManifest>("{\n  \"id\": \"x\",\n  \"pluginUiVersion\": 300\n}"),
            "invalid value: integer `300`, expected u8 at line 3 column 24");
  // A byte-order mark is not skipped.
  EXPECT_NE(text_error<PluginManifest>("\xEF\xBB\xBF" + manifest_with("")), "<read>");
}

// Fixes the indented layout exactly: two spaces per level, one array element per line, empty lists
// and objects kept on one line, and no newline at the end.
TEST(PluginManifestRecord, IndentedFormForStagedFiles) {
  PluginManifest manifest = smallest_manifest();
  manifest.shortcuts = std::vector<std::string>{"Ctrl+Q"};
  // Given with `b` first, so the expected text also shows that schema keys are sorted in the
  // indented form.
  manifest.config_schema = json::parse_value(R"({"b": [], "a": {}})");
  manifest.capabilities.no_stream = true;
  EXPECT_EQ(serialize_plugin_manifest_indented(manifest),
            "{\n"
            "  \"id\": \"demo\",\n"
            "  \"name\": \"Demo\",\n"
            "  \"version\": \"1.0.0\",\n"
            "  \"author\": \"A\",\n"
            "  \"description\": \"D\",\n"
            "  \"type\": \"tool\",\n"
            "  \"entryPoint\": \"index.js\",\n"
            "  \"scheme\": null,\n"
            "  \"readme\": null,\n"
            "  \"icon\": null,\n"
            "  \"iconUrl\": null,\n"
            "  \"path\": null,\n"
            "  \"showInToolsMenu\": null,\n"
            "  \"shortcuts\": [\n"
            "    \"Ctrl+Q\"\n"
            "  ],\n"
            "  \"pluginUiVersion\": null,\n"
            "  \"preferredLocation\": null,\n"
            "  \"configSchema\": {\n"
            "    \"a\": {},\n"
            "    \"b\": []\n"
            "  },\n"
            "  \"permissions\": [],\n"
            "  \"minAppVersion\": null,\n"
            "  \"platforms\": null,\n"
            "  \"capabilities\": {\n"
            "    \"readonly\": false,\n"
            "    \"no_stream\": true,\n"
            "    \"preferredViewMode\": null\n"
            "  }\n"
            "}");
  // Layout must not change the meaning: the indented text reads back into an equal record.
  EXPECT_EQ(parse_plugin_manifest(serialize_plugin_manifest_indented(manifest)), manifest);
}

// An entry passes when it has at most 100 characters and at least one that is not white space. An
// empty list passes because no entry breaks the rule.
TEST(PluginManifestRecord, PermissionLengthLimit) {
  struct Case {
    const char* what;
    std::vector<std::string> entries;
    bool expected;
  };
  // Length counts characters, not bytes, and the text is not trimmed first: two spaces and 99
  // letters make 101 and fail. White space goes beyond ASCII, as the entry made of U+00A0 and
  // U+3000 is refused. One bad entry fails the whole list, wherever it stands.
  const Case cases[] = {
      {"empty list", {}, true},
      {"exactly 100 characters", {std::string(100, 'p')}, true},
      {"101 characters", {std::string(101, 'p')}, false},
      {"100 two-byte characters",
       {[] {
         // Appends a two-byte UTF-8 character 100 times, which gives 200 bytes. A limit that
         // counted bytes would refuse it.
         std::string text;
         for (int i = 0; i < 100; ++i) text += "\xC3\xA9";
         return text;
       }()},
       true},
      {"spaces and tabs only", {" \t "}, false},
      {"empty entry", {""}, false},
      {"no-break and ideographic spaces only", {"\xC2\xA0\xE3\x80\x80"}, false},
      {"leading spaces count", {"  " + std::string(99, 'p')}, false},
      {"a later entry fails", {"fs.read", ""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(all_within_length_limit(c.entries), c.expected);
  }
}

// The replies embed the manifest in the same form as when it is written alone, nulls included, so
// a change to the manifest's keys changes these replies as well.
TEST(PluginInstallReplies, CarryTheWholeManifest) {
  const PluginInstallInspection inspection{
      .manifest = smallest_manifest(), .fingerprint = std::string(64, 'a'), .is_update = true};
  EXPECT_EQ(serialize_plugin_install_inspection(inspection),
            R"({"manifest":)" + std::string(kSmallestWritten) + R"(,"fingerprint":")" +
                std::string(64, 'a') + R"(","isUpdate":true})");
  EXPECT_EQ(serialize_plugin_install_transaction(
                {.transaction_id = "t1", .manifest = smallest_manifest()}),
            R"({"transactionId":"t1","manifest":)" + std::string(kSmallestWritten) + "}");
  // The expected text reuses the inspection writer, so this check covers only the outer object.
  // The inner part is pinned by the first check of this test.
  EXPECT_EQ(serialize_plugin_download_result({.path = "/tmp/p.zip", .inspection = inspection}),
            R"({"path":"/tmp/p.zip","inspection":)" +
                serialize_plugin_install_inspection(inspection) + "}");
}

// Only `url` is required. Absent headers become an empty map, but null headers are an error, and
// header names come back sorted. A timeout of 0 stays 0 and is not turned into null. In the array
// form `[null, "u"]` the headers at position 2 take their default, so the first failing position
// is the body and the message says 3.
TEST(PluginHttpRequestRecord, Reads) {
  const ReadCase cases[] = {
      {"only url", R"({"url": "http://127.0.0.1:8080/"})",
       R"({"method":null,"url":"http://127.0.0.1:8080/","headers":{},"body":null,"timeoutMs":null})"},
      {"every key", R"({"method": "POST", "url": "u", "headers": {"B": "2", "A": "1"}, "body": "x",
                       "timeoutMs": 0, "extra": true})",
       R"({"method":"POST","url":"u","headers":{"A":"1","B":"2"},"body":"x","timeoutMs":0})"},
      {"headers null", R"({"url": "u", "headers": null})", "invalid type: null, expected a map"},
      {"headers as array", R"({"url": "u", "headers": []})",
       "invalid type: sequence, expected a map"},
      {"header value not text", R"({"url": "u", "headers": {"A": 1}})",
       "invalid type: integer `1`, expected a string"},
      {"timeoutMs -1", R"({"url": "u", "timeoutMs": -1})",
       "invalid value: integer `-1`, expected u64"},
      {"timeoutMs 1.5", R"({"url": "u", "timeoutMs": 1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {"method as number", R"({"url": "u", "method": 1})",
       "invalid type: integer `1`, expected a string"},
      {"url missing", R"({"method": "GET"})", "missing field `url`"},
      {"five-element array", R"([null, "u", {}, null, 5])",
       R"({"method":null,"url":"u","headers":{},"body":null,"timeoutMs":5})"},
      {"two-element array", R"([null, "u"])",
       "invalid length 3, expected struct PluginHttpRequest with 5 elements"},
      {"a text", R"("u")", R"(invalid type: string "u", expected struct PluginHttpRequest)"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_from_value<PluginHttpRequest>(c.input), c.expected);
    EXPECT_EQ(read_from_text<PluginHttpRequest>(c.input), c.expected);
  }
  EXPECT_EQ(read_plugin_http_request(json::parse_value(R"({"url": "u"})")),
            PluginHttpRequest{.url = "u"});
}

// Unlike the plugin HTTP request, this record refuses unknown keys, so a caller cannot pass a
// `method` that would be silently dropped. `accept` may be left out of an object, but an array
// must fill both positions.
TEST(PluginNetworkFetchRequestRecord, IsStrict) {
  const ReadCase cases[] = {
      {"url and accept", R"({"url": "https://x", "accept": "text/html"})",
       R"({"url":"https://x","accept":"text/html"})"},
      {"accept null", R"({"url": "https://x", "accept": null})",
       R"({"url":"https://x","accept":null})"},
      {"an extra key", R"({"url": "https://x", "method": "GET"})",
       "unknown field `method`, expected `url` or `accept`"},
      {"url missing", R"({"accept": "a"})", "missing field `url`"},
      {"url null", R"({"url": null})", "invalid type: null, expected a string"},
      {"one-element array", R"(["https://x"])",
       "invalid length 1, expected struct PluginNetworkFetchRequest with 2 elements"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_from_value<PluginNetworkFetchRequest>(c.input), c.expected);
    EXPECT_EQ(read_from_text<PluginNetworkFetchRequest>(c.input), c.expected);
  }
  EXPECT_EQ(read_plugin_network_fetch_request(json::parse_value(R"({"url": "u"})")),
            PluginNetworkFetchRequest{.url = "u"});
}

// The two replies hold similar data in different key orders: one starts with `status` and ends
// with `body`, the other starts with `body` and ends with `headers`. Sharing one writer between
// them would change one of the texts.
TEST(PluginHttpReplies, KeepTheirOwnKeyOrders) {
  const HttpHeaderMap headers{{"content-type", "text/plain"}};
  EXPECT_EQ(
      serialize_plugin_http_response(
          {.status = 404, .ok = false, .headers = headers, .body = "missing\n"}),
      R"({"status":404,"ok":false,"headers":{"content-type":"text/plain"},"body":"missing\n"})");
  // C++ requires designated initializers to follow the declaration order of the members, so
  // reordering the struct stops this from compiling. The empty header map is written as `{}`, not
  // null.
  EXPECT_EQ(serialize_plugin_fetch_response(
                {.body = "", .final_url = "https://x/", .status = 65535, .headers = {}}),
            R"({"body":"","finalUrl":"https://x/","status":65535,"headers":{}})");
}

// An absent installed version drops its key altogether, while the manifest writes null for its
// absent fields. A reader of this reply must test for the key itself.
TEST(AgentSkillReplies, InstalledVersionIsLeftOutWhenAbsent) {
  AgentSkillTarget target{.id = "codex",
                          .name = "Codex",
                          .detected = true,
                          .installed = false,
                          .available_version = "3",
                          .update_available = false,
                          .install_path = "/home/u/.codex/skills/tx"};
  EXPECT_EQ(
      serialize_agent_skill_target(target),
      R"({"id":"codex","name":"Codex","detected":true,"installed":false,"availableVersion":"3",)"
      R"("updateAvailable":false,"installPath":"/home/u/.codex/skills/tx"})");
  // Changes the same target into an installed one. `installedVersion` then appears between
  // `installed` and `availableVersion`, not at the end.
  target.installed = true;
  target.installed_version = "2";
  target.update_available = true;
  EXPECT_EQ(
      serialize_agent_skill_target(target),
      R"({"id":"codex","name":"Codex","detected":true,"installed":true,"installedVersion":"2",)"
      R"("availableVersion":"3","updateAvailable":true,"installPath":"/home/u/.codex/skills/tx"})");
  EXPECT_EQ(serialize_agent_skill_install_result(
                {.id = "claude", .name = "Claude", .installed = true, .path = "/s"}),
            R"({"id":"claude","name":"Claude","installed":true,"path":"/s"})");
}

}  // namespace
}  // namespace tx::plugins
