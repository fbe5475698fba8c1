// The stored snapshot text: a byte-identical round trip, the record rules of
// the object and array forms, and each refusal with its position.
#include <gtest/gtest.h>

#include "portable_metadata/journal_records.h"
#include "test_support/result_text.h"

namespace tx::portable_metadata {
namespace journal_records_test {

using test::result_text;

// The members stand in the order the writer uses, with the policy and the null approvals spelled
// out. The round trip compares bytes, so reordering or dropping one here would break it.
constexpr std::string_view kRequest =
    R"({"rootPath":"/r","sourcePath":"/r/trip","destinationPath":"/a/trip","keepSource":false,)"
    R"("transferLabels":true,"transferTags":true,"labelConflictPolicy":"review","approvedConflicts":null})";

// Wraps the given members after a valid request in a list of one snapshot, so a case spells out
// only the part it is about. The doubled braces are fmt's escape for literal ones.
std::string element(std::string_view members) {
  return fmt::format(R"([{{"request":{},{}}}])", kRequest, members);
}

// The text covers both states of most optional values: a label and null, filled and empty
// conflicts and history. Equal bytes after reading and writing show that key order, explicit nulls
// and escapes all survive.
TEST(JournalRecords, WrittenTextReadsBackToTheSameBytes) {
  const std::string text = std::string("[{\"request\":") + std::string(kRequest) +
                           R"(,"assignments":[{"path":"trip/img_a.jpg","label":"approved","label_updated_at":"T1",)"
                           R"("tags":["t-family"],"conflicts":[],"history":[{"label_id":"review","chosen_label_id":)"
                           R"("approved","catalog_id":"c-one","catalog":"[[],[]]\n\"x\\","created_at":"T3"}]},)"
                           R"({"path":"trip/img_b.jpg","label":null,"label_updated_at":null,"tags":["t-family"],)"
                           R"("conflicts":[],"history":[]}],"workflows":[{"id":"default","name":"General","sortOrder":10}],)"
                           R"("labels":[{"id":"approved","workflowId":null,"name":"Approved","color":"#22c55e",)"
                           R"("description":"","sortOrder":30,"shortcut":null,"nextLabelId":null,"terminal":false}],)"
                           R"("tags":[{"id":"t-family","name":"Family","slug":"family","color":"#fff"}],)"
                           R"("versions":[{"path":"trip/img_a.jpg","label":["approved","T1"],"tags":[["t-family","T2"]],)"
                           R"("conflicts":[],"history":[["review","approved","c-one","T3"]]},{"path":"trip/img_b.jpg",)"
                           R"("label":null,"tags":[["t-family","T2"]],"conflicts":[["x","T4"]],"history":[]}]}])";
  const auto parsed = parse_snapshot_list(text);
  ASSERT_TRUE(parsed) << result_text(parsed);
  EXPECT_EQ(serialize_snapshot_list(*parsed), text);
  EXPECT_EQ(serialize_snapshot_list({}), "[]");

  // An item whose row has no label keeps the row's time stamp.
  PathVersion unlabelled{.path = "p", .label = LabelVersion(std::nullopt, "T")};
  // Two kinds of "no label" have to stay apart. A missing label version is written as null, as for
  // img_b.jpg above, while a row with an empty label is written as a pair with its time stamp.
  EXPECT_EQ(json::to_text(unlabelled), R"({"path":"p","label":[null,"T"],"tags":[],"conflicts":[],"history":[]})");
}

TEST(JournalRecords, LenientFormsAndDefaults) {
  // Keys in another order, unknown keys skipped outside the request, the
  // values that may be missing.
  const auto parsed = parse_snapshot_list(fmt::format(
      R"( [ {{"note":{{"a":[1]}},"tags":[],"labels":[],"workflows":[],"assignments":[{{"tags":[],"conflicts":[],)"
      R"("path":"x","note":1}}],"request":{}}} ] )",
      kRequest));
  ASSERT_TRUE(parsed) << result_text(parsed);
  ASSERT_EQ(parsed->size(), 1u);
  const auto& snapshot = parsed->front();
  // The versions key may be left out altogether and then reads as an empty list, though an
  // explicit null is refused in the table of refusals below.
  EXPECT_TRUE(snapshot.versions.empty());
  // Comparing with an Assignment that has only its path set shows that label, time stamp and
  // history fall back to their defaults, and that the unknown note leaves no trace.
  EXPECT_EQ(snapshot.assignments.front(), (Assignment{.path = "x"}));

  // Array forms: five values of a snapshot, four of a version.
  const auto arrays = parse_snapshot_list(fmt::format(
      R"([[{},[["x",null,null,[],[]]],[],[],[],[["x",null,[],[]]]]])", kRequest));
  ASSERT_TRUE(arrays) << result_text(arrays);
  // In array form values go by position, so only trailing ones can be left out. The assignment
  // gives five values and the version four, each without its history.
  EXPECT_EQ(arrays->front().versions.front(), (PathVersion{.path = "x"}));
  EXPECT_EQ(result_text(parse_snapshot_list("[]")), "ok");
}

TEST(JournalRecords, RefusalsCarryTheirMessageAndPosition) {
  // Each case breaks one rule in an otherwise valid text. Fields with a default may be missing but
  // not null, while tags and conflicts are required. A pair of one value is reported by its
  // length, but in a pair of three the reader stops after two and meets trailing characters. Four
  // values are too few for a snapshot, whose tags come fifth.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {element(R"("assignments":[],"workflows":[],"labels":[],"tags":[],"versions":null)"),
       "invalid type: null, expected a sequence at line 1 column"},
      {element(R"("assignments":[{"path":"x","conflicts":[]}],"workflows":[],"labels":[],"tags":[])"),
       "missing field `tags` at line 1 column"},
      {element(R"("assignments":[{"path":"x","path":"y","tags":[],"conflicts":[]}],"workflows":[],"labels":[],"tags":[])"),
       "duplicate field `path` at line 1 column"},
      {element(R"("assignments":[{"path":"x","tags":[],"conflicts":[],"history":[{"label_id":"a","chosen_label_id":"b","catalog_id":"c","created_at":"d"}]}],"workflows":[],"labels":[],"tags":[])"),
       "missing field `catalog` at line 1 column"},
      {element(R"("assignments":[{"path":"x","tags":[],"conflicts":[],"history":[{"label_id":"a","chosen_label_id":"b","catalog_id":"c","catalog":null,"created_at":"d"}]}],"workflows":[],"labels":[],"tags":[])"),
       "invalid type: null, expected a string at line 1 column"},
      {fmt::format(R"([[{},[],[],[]]])", kRequest), "invalid length 4, expected struct Snapshot with 6 elements"},
      {element(R"("assignments":[["x",null,null]],"workflows":[],"labels":[],"tags":[])"),
       "invalid length 3, expected struct Assignment with 6 elements"},
      {element(R"("assignments":[],"workflows":[],"labels":[],"tags":[],"versions":[{"path":"x","label":["a"],"tags":[],"conflicts":[]}])"),
       "invalid length 1, expected a tuple of size 2"},
      {element(R"("assignments":[],"workflows":[],"labels":[],"tags":[],"versions":[{"path":"x","label":["a","b","c"],"tags":[],"conflicts":[]}])"),
       "trailing characters at line 1 column"},
      {element(R"("assignments":[],"workflows":[],"labels":[],"tags":[],"versions":[{"path":"x","tags":[],"conflicts":[],"history":[["a","b","c"]]}])"),
       "invalid length 3, expected a tuple of size 4"},
      {std::string(R"([{"request":)") + R"({"rootPath":"/r","sourcePath":"/r","destinationPath":"/d","keepSource":false,"transferLabels":true,"transferTags":true,"note":1})" + "}]",
       "unknown field `note`, expected one of `rootPath`, `sourcePath`, `destinationPath`, `keepSource`, "
       "`transferLabels`, `transferTags`, `labelConflictPolicy`, `approvedConflicts` at line 1 column"},
      {"[] x", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    const auto text = result_text(parse_snapshot_list(c.text));
    // Only the beginning is compared, since the column shifts with the length of each text.
    EXPECT_TRUE(text.starts_with(c.message)) << c.text << "\n  gave: " << text;
    // Some expected messages end before the position, so this separate check makes sure that every
    // refusal carries one.
    EXPECT_NE(text.find(" at line 1 column "), std::string::npos) << text;
  }
}

TEST(JournalRecords, StoredPathsRefuseANul) {
  const std::string nul_root = R"([{"request":{"rootPath":"/r\u0000/x","sourcePath":"/r","destinationPath":"/d",)"
                               R"("keepSource":false,"transferLabels":true,"transferTags":true},)"
                               R"("assignments":[],"workflows":[],"labels":[],"tags":[]}])";
  EXPECT_TRUE(result_text(parse_snapshot_list(nul_root)).starts_with("invalid value: string"));
}

TEST(JournalRecords, FileOutcomeTextIsFixed) {
  // All four keys are written even for a default outcome, so the stored text never depends on
  // which values were set.
  EXPECT_EQ(write_file_outcome({}), R"({"completedSources":[],"success":false,"partialSuccess":false,"userCancelled":false})");
  const FileOutcome outcome{.completed_sources = {"/b", "/a"}, .success = true};
  // The sources are given as /b before /a, and the value read back must equal the one written.
  const auto read = read_file_outcome(write_file_outcome(outcome));
  ASSERT_TRUE(read) << result_text(read);
  EXPECT_EQ(*read, outcome);
  // An outcome refuses unknown keys as the request does, whereas a snapshot and its assignments
  // skip them.
  EXPECT_TRUE(result_text(read_file_outcome(R"({"completedSources":[],"success":true,"partialSuccess":false,"userCancelled":false,"x":1})"))
                  .starts_with("unknown field `x`"));
}

}  // namespace journal_records_test
}  // namespace tx::portable_metadata
