// Portable metadata records: the label and tag vocabulary read from arguments
// and stored text, and the replies and JSON values written from them.
#include "portable_metadata/metadata_records.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json/test_support.h"

namespace tx::portable_metadata {
namespace {

using json::testing::expect_alike;
using json::testing::read_case;
using json::testing::ReadCase;
using json::testing::read_from_text;
using json::testing::read_from_value;

// Checks how labels, workflows and tags are read, and how these and the records built on them,
// such as overlays, stacks and conflicts, are written. Reading tests are tables of input and
// expected outcome, where the outcome is either the record written back or an error text. Writing
// tests compare two forms: text, whose keys follow the declaration order, and JSON values, whose
// keys are sorted. The text writers append to a buffer owned by the caller, so several tests start
// with a filled buffer or clear it between calls. This shortest valid label omits the three
// optional keys.
constexpr std::string_view kMinimalLabel =
    R"({"id":"l1","name":"Review","color":"#f00","description":"","sortOrder":2,"terminal":false})";
// The written form of the label above. It has nine keys instead of six, because `workflowId`,
// `shortcut` and `nextLabelId` are written as null and not left out.
constexpr std::string_view kMinimalLabelWritten =
    R"({"id":"l1","workflowId":null,"name":"Review","color":"#f00","description":"","sortOrder":2,)"
    R"("shortcut":null,"nextLabelId":null,"terminal":false})";

// kMinimalLabel with `sortOrder` given as `value`.
std::string label_with_sort_order(std::string_view value) {
  // The search relies on "2," standing first at the sortOrder value. Only one character is
  // replaced, so the comma stays: "2.0" gives `"sortOrder":2.0,"terminal"`. An earlier field of
  // kMinimalLabel that came to contain "2," would be changed instead. The value is inserted as raw
  // JSON, so a text needs its own quotes.
  std::string text(kMinimalLabel);
  return text.replace(text.find("2,"), 1, value);
}

TEST(MetadataRecords, LabelDefinitionReads) {
  // Unlike the image transform, a label drops undeclared keys, whatever they hold, and accepts its
  // keys in any order. Missing keys are reported in declaration order, so `name` comes before
  // `terminal` when both are absent. A wrong value is reported before a missing key: with `name`
  // given as null, the absent `color` is not mentioned. sortOrder covers the signed 64-bit range,
  // so -9223372036854775808 is read, while 9223372036854775808, one above the maximum, is refused.
  // Floats and texts are not converted.
  expect_alike({
      read_case<LabelDefinition>("optional keys left out are written back as null", kMinimalLabel,
                                 kMinimalLabelWritten),
      read_case<LabelDefinition>(
          "every key, and an undeclared one dropped",
          R"({"terminal":true,"nextLabelId":"l2","shortcut":"F2","sortOrder":-5,"description":"d",)"
          R"("color":"c","name":"n","workflowId":"w","id":"l1","legacy":{"a":[1,2]}})",
          R"({"id":"l1","workflowId":"w","name":"n","color":"c","description":"d","sortOrder":-5,)"
          R"("shortcut":"F2","nextLabelId":"l2","terminal":true})"),
      read_case<LabelDefinition>("sortOrder is required",
                                 R"({"id":"l1","name":"n","color":"c","description":"",)"
                                 R"("terminal":false})",
                                 "missing field `sortOrder`"),
      read_case<LabelDefinition>(
          "terminal is required",
          R"({"id":"l1","name":"n","color":"c","description":"","sortOrder":0})",
          "missing field `terminal`"),
      read_case<LabelDefinition>("name reported before terminal",
                                 R"({"id":"l1","color":"c","description":"","sortOrder":0})",
                                 "missing field `name`"),
      read_case<LabelDefinition>("sortOrder beyond i64",
                                 label_with_sort_order("9223372036854775808"),
                                 "invalid value: integer `9223372036854775808`, expected i64"),
      read_case<LabelDefinition>(
          "smallest sortOrder", label_with_sort_order("-9223372036854775808"),
          R"({"id":"l1","workflowId":null,"name":"Review","color":"#f00","description":"",)"
          R"("sortOrder":-9223372036854775808,"shortcut":null,"nextLabelId":null,)"
          R"("terminal":false})"),
      read_case<LabelDefinition>("whole float sortOrder", label_with_sort_order("2.0"),
                                 "invalid type: floating point `2.0`, expected i64"),
      read_case<LabelDefinition>("sortOrder as a text", label_with_sort_order(R"("3")"),
                                 R"(invalid type: string "3", expected i64)"),
      read_case<LabelDefinition>("name given null", R"({"id":"l1","name":null})",
                                 "invalid type: null, expected a string"),
  });
}

// Only `workflowId` may be left off the end of the array form; every other
// element, optional ones included, must stand there (null allowed).
TEST(MetadataRecords, LabelDefinitionArrayForm) {
  // The length in an error is the index at which reading stopped, which may exceed the real
  // length. ["l1"] has one element: index 1, `workflowId`, may be absent and becomes null, then
  // index 2, `name`, fails, giving "invalid length 2". A label of eight elements fails at index 8,
  // `terminal`. Workflows and tags have no optional elements, so one element simply gives length
  // 1.
  expect_alike({
      read_case<LabelDefinition>("nine elements",
                                 R"(["l1", null, "Review", "#f00", "", 2, null, null, false])",
                                 kMinimalLabelWritten),
      read_case<LabelDefinition>(
          "empty", "[]", "invalid length 0, expected struct LabelDefinition with 9 elements"),
      read_case<LabelDefinition>(
          "only the id: fails where name is missing", R"(["l1"])",
          "invalid length 2, expected struct LabelDefinition with 9 elements"),
      read_case<LabelDefinition>(
          "the last optional element left off", R"(["l1", null, "n", "c", "", 2, null, null])",
          "invalid length 8, expected struct LabelDefinition with 9 elements"),
      read_case<LabelWorkflow>("workflow", R"(["w1", "Publishing", -1])",
                               R"({"id":"w1","name":"Publishing","sortOrder":-1})"),
      read_case<LabelWorkflow>("workflow too short", R"(["w1"])",
                               "invalid length 1, expected struct LabelWorkflow with 3 elements"),
      read_case<TagDefinition>("tag", R"(["t1", "Travel", "travel", ""])",
                               R"({"id":"t1","name":"Travel","slug":"travel","color":""})"),
      read_case<TagDefinition>("tag too short", R"(["t1"])",
                               "invalid length 1, expected struct TagDefinition with 4 elements"),
  });
}

TEST(MetadataRecords, TagDefinitionReads) {
  // An empty color is a valid text and is kept, whereas null is refused because the field is not
  // optional. A bare number fails before any field is looked at, so the message names the struct.
  expect_alike({
      read_case<TagDefinition>("empty color", R"({"id":"t","name":"n","slug":"s","color":""})",
                               R"({"id":"t","name":"n","slug":"s","color":""})"),
      read_case<TagDefinition>("null color", R"({"id":"t","name":"n","slug":"s","color":null})",
                               "invalid type: null, expected a string"),
      read_case<TagDefinition>("a number is not a tag", "7",
                               "invalid type: integer `7`, expected struct TagDefinition"),
  });
  // Keys given out of declaration order still reach the right fields. The result is compared as a
  // record, without going through the writer.
  EXPECT_EQ(
      read_tag_definition(json::parse_value(R"({"slug":"s","color":"c","name":"n","id":"t"})")),
      (TagDefinition{.id = "t", .name = "n", .slug = "s", .color = "c"}));
  // These readers signal failure by throwing json::Error, so a caller has to catch it; there is no
  // result to test as with the image transform.
  EXPECT_THROW(read_label_definition(json::parse_value("[]")), json::Error);
}

TEST(MetadataRecords, KeyMatchersNameFieldsByDeclarationPosition) {
  // Positions count from zero and include the optional fields, so `sortOrder` is 5 after id,
  // workflowId, name, color and description. Moving a field in the declaration changes these
  // numbers. The match is exact: another letter case, a trailing space or an empty name gives
  // nullopt.
  EXPECT_EQ(identify_label_definition_field("id"), 0U);
  EXPECT_EQ(identify_label_definition_field("sortOrder"), 5U);
  EXPECT_EQ(identify_label_definition_field("terminal"), 8U);
  EXPECT_EQ(identify_label_definition_field("SortOrder"), std::nullopt);
  EXPECT_EQ(identify_label_definition_field("sortOrder "), std::nullopt);
  EXPECT_EQ(identify_tag_definition_field("color"), 3U);
  EXPECT_EQ(identify_tag_definition_field(""), std::nullopt);
}

// The JSON value forms carry the same members as the text writers; only the
// key order, now byte order, differs.
TEST(MetadataRecords, JsonValueFormsSortTheirKeys) {
  const LabelDefinition label{
      .id = "l1", .name = "n", .color = "c", .description = "d", .sort_order = -1};
  const json::Value label_value = label_definition_to_json_value(label);
  // The value must be held as an integer, not a float, so that large 64-bit sort orders keep their
  // precision and are printed without a fraction.
  EXPECT_TRUE(label_value.at("sortOrder").is_number_integer());
  EXPECT_EQ(label_value.at("sortOrder").get<std::int64_t>(), -1);
  // Sorting by bytes places `name` before `nextLabelId` ('a' before 'e') and `shortcut` before
  // `sortOrder` ('h' before 'o'). Unset optionals are present as null here too.
  EXPECT_EQ(
      label_value.dump(),
      R"({"color":"c","description":"d","id":"l1","name":"n","nextLabelId":null,"shortcut":null,)"
      R"("sortOrder":-1,"terminal":false,"workflowId":null})");
  // The workflow's keys are already in sorted order as declared, so its two forms give the same
  // text; for the tag, `color` moves from last to first.
  EXPECT_EQ(label_workflow_to_json_value({.id = "w", .name = "n", .sort_order = 3}).dump(),
            R"({"id":"w","name":"n","sortOrder":3})");
  EXPECT_EQ(
      tag_definition_to_json_value({.id = "t", .name = "n", .slug = "s", .color = "c"}).dump(),
      R"({"color":"c","id":"t","name":"n","slug":"s"})");
}

TEST(MetadataRecords, TextWritersAppendEveryKeyInDeclarationOrder) {
  const LabelDefinition label{
      .id = "l1", .name = "n", .color = "c", .description = "", .sort_order = 0};
  // Kept apart because the overlay and conflict texts further down embed the same label; the
  // nested form must equal the one written on its own.
  const std::string label_text =
      R"({"id":"l1","workflowId":null,"name":"n","color":"c","description":"","sortOrder":0,)"
      R"("shortcut":null,"nextLabelId":null,"terminal":false})";
  const TagDefinition tag{.id = "t", .name = "n", .slug = "s", .color = "c"};
  const std::string tag_text = R"({"id":"t","name":"n","slug":"s","color":"c"})";

  // The opening bracket must survive the three calls. The writers add neither separators nor
  // brackets around a record, so the caller supplies the commas between them.
  std::string out = "[";
  serialize_label_definition(label, out);
  out += ',';
  serialize_tag_definition(tag, out);
  out += ',';
  serialize_label_workflow({.id = "w", .name = "Flow", .sort_order = -2}, out);
  EXPECT_EQ(out, "[" + label_text + "," + tag_text + R"(,{"id":"w","name":"Flow","sortOrder":-2})");

  std::string overlay_text;
  // An overlay with only a path still carries the other keys: null for label and stack, but an
  // empty list for tags.
  serialize_item_overlay({.path = "/r/a.jpg"}, overlay_text);
  EXPECT_EQ(overlay_text, R"({"path":"/r/a.jpg","label":null,"tags":[],"stack":null})");

  // The writer appends, so without this the second overlay would follow the first in the same text
  // and the comparison would fail.
  overlay_text.clear();
  serialize_item_overlay({.path = "/r/a.jpg",
                          .label = label,
                          .tags = {tag},
                          .stack = MediaStack{.id = "m",
                                              .primary_path = "/r/a.jpg",
                                              .kind = "live-photo",
                                              .children = {"/r/a.mov", "/r/a.aae"},
                                              .auto_detected = true}},
                         overlay_text);
  // Nested records are written in place, with keys in camel case: `primary_path` becomes
  // `primaryPath` and `auto_detected` becomes `autoDetected`. The children keep the order given,
  // .mov before .aae, which a sorting writer would reverse.
  EXPECT_EQ(overlay_text, R"({"path":"/r/a.jpg","label":)" + label_text + R"(,"tags":[)" +
                              tag_text +
                              R"(],"stack":{"id":"m","primaryPath":"/r/a.jpg","kind":"live-photo",)"
                              R"("children":["/r/a.mov","/r/a.aae"],"autoDetected":true}})");

  std::string stack_text;
  // A stack without children is written with an empty list, and `autoDetected` is false unless it
  // is set.
  serialize_media_stack({.id = "p", .primary_path = "x", .kind = "burst"}, stack_text);
  EXPECT_EQ(stack_text,
            R"({"id":"p","primaryPath":"x","kind":"burst","children":[],"autoDetected":false})");

  std::string conflict_text;
  // No current label is given, so its id is null, while the candidates are whole labels and not
  // just ids.
  serialize_label_conflict({.rel_path = "a/b.jpg", .candidates = {label}}, conflict_text);
  EXPECT_EQ(conflict_text,
            R"({"relPath":"a/b.jpg","currentLabelId":null,"candidates":[)" + label_text + "]}");
}

TEST(MetadataRecords, Replies) {
  const ManagedRootStatus status{.root_path = "/r",
                                 .db_path = "/r/.tx/metadata.sqlite",
                                 .available = true,
                                 .writable = false,
                                 .mode = "tx-only"};
  constexpr std::string_view kStatusText =
      R"({"rootPath":"/r","dbPath":"/r/.tx/metadata.sqlite","available":true,"writable":false,)"
      R"("mode":"tx-only","message":null})";
  // One overload returns the text, the other appends it to a buffer. Both must give the same
  // record, and the "x" already in the buffer must stay in front.
  EXPECT_EQ(serialize_managed_root_status(status), kStatusText);
  std::string appended = "x";
  serialize_managed_root_status(status, appended);
  EXPECT_EQ(appended, "x" + std::string(kStatusText));
  // `detect_managed_root` outside every managed root.
  EXPECT_EQ(json::to_text(std::optional<ManagedRootStatus>{}), "null");

  EXPECT_EQ(serialize_tag_definition_reply(
                {.id = "t", .name = "Ünïcode\t", .slug = "u", .color = "#0f0"}),
            "{\"id\":\"t\",\"name\":\"Ünïcode\\t\",\"slug\":\"u\",\"color\":\"#0f0\"}");

  // The overlays form one object keyed by path, and each entry repeats its path inside. With no
  // entries the result is {}, not null.
  const ItemOverlays overlays{{"/r/b", {.path = "/r/b"}}};
  EXPECT_EQ(json::to_text(overlays),
            R"({"/r/b":{"path":"/r/b","label":null,"tags":[],"stack":null}})");
  EXPECT_EQ(json::to_text(ItemOverlays{}), "{}");
}

}  // namespace
}  // namespace tx::portable_metadata
