// The records of a metadata transfer, read from command arguments (parsed
// values) and from the journal's stored text.
#include "portable_metadata/metadata_transfer_records.h"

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

// Checks that the records of a metadata transfer give the same result whether they are read from a
// parsed value or straight from text, and then the cases where the two must differ. A shared table
// runs each input through both readers and compares one expected outcome, a record written back or
// an error text. Inputs whose message depends on the way of reading stay out of that table and
// have tests of their own. This text is the outcome of three requests: optional keys absent, given
// as null, and left off the array form.
constexpr std::string_view kRequestWritten =
    R"({"rootPath":"/r","sourcePath":"/r/a","destinationPath":"/r/b","keepSource":true,)"
    R"("transferLabels":true,"transferTags":false,"labelConflictPolicy":null,)"
    R"("approvedConflicts":null})";

// Rows test four rules. Requests and outcomes refuse undeclared keys, while a path mapping skips
// them. A policy is a text or an object whose one key has the value null;
// {"keep_destination":null} is written back as the plain text. A conflict may be an object or an
// array of eight in declaration order, even mixed in one list. Only the last two of a request's
// eight elements are optional, so six elements are enough, while five stop at index 5 and report
// length 5.
const ReadCase kCases[] = {
    read_case<JournalRequest>("without policy and conflicts",
                              R"({"rootPath":"/r","sourcePath":"/r/a","destinationPath":"/r/b",)"
                              R"("keepSource":true,"transferLabels":true,"transferTags":false})",
                              kRequestWritten),
    read_case<JournalRequest>(
        "policy and conflicts null",
        R"({"rootPath":"/r","sourcePath":"/r/a","destinationPath":"/r/b","keepSource":true,)"
        R"("transferLabels":true,"transferTags":false,"labelConflictPolicy":null,)"
        R"("approvedConflicts":null})",
        kRequestWritten),
    read_case<JournalRequest>(
        "policy as a one-key object, conflicts in both forms",
        R"({"rootPath":"/r","sourcePath":"/r/a","destinationPath":"/r/b","keepSource":false,)"
        R"("transferLabels":true,"transferTags":true,)"
        R"("labelConflictPolicy":{"keep_destination":null},)"
        R"("approvedConflicts":[["/r","/d","a","b","l1","t1","l2","t2"],{"sourceRoot":"/r",)"
        R"("destinationRoot":"/d",)"
        R"("source":"c","destination":"d","incomingId":"l3","incomingUpdatedAt":"t3",)"
        R"("destinationId":"l4",)"
        R"("destinationUpdatedAt":"t4"}]})",
        R"({"rootPath":"/r","sourcePath":"/r/a","destinationPath":"/r/b","keepSource":false,)"
        R"("transferLabels":true,"transferTags":true,"labelConflictPolicy":"keep_destination",)"
        R"("approvedConflicts":[{"sourceRoot":"/r","destinationRoot":"/d","source":"a",)"
        R"("destination":"b",)"
        R"("incomingId":"l1","incomingUpdatedAt":"t1","destinationId":"l2",)"
        R"("destinationUpdatedAt":"t2"},)"
        R"({"sourceRoot":"/r","destinationRoot":"/d","source":"c","destination":"d",)"
        R"("incomingId":"l3",)"
        R"("incomingUpdatedAt":"t3","destinationId":"l4","destinationUpdatedAt":"t4"}]})"),
    read_case<JournalRequest>(
        "an undeclared key", R"({"rootPath":"/r","note":1})",
        "unknown field `note`, expected one of `rootPath`, `sourcePath`, `destinationPath`, "
        "`keepSource`, `transferLabels`, `transferTags`, `labelConflictPolicy`, "
        "`approvedConflicts`"),
    read_case<JournalRequest>("sourcePath and keepSource missing",
                              R"({"rootPath":"/r","destinationPath":"/r/b","transferLabels":true,)"
                              R"("transferTags":false})",
                              "missing field `sourcePath`"),
    read_case<JournalRequest>(
        "policy text in other letter case", R"(["/r","/r/a","/r/b",true,true,false,"Review"])",
        "unknown variant `Review`, expected one of `review`, `keep_destination`, "
        "`use_incoming`"),
    read_case<JournalRequest>(
        "policy object with two keys",
        R"(["/r","/r/a","/r/b",true,true,false,{"review":null,"use_incoming":null}])",
        "invalid value: map, expected map with a single key"),
    read_case<JournalRequest>("policy object with a value",
                              R"(["/r","/r/a","/r/b",true,true,false,{"review":1}])",
                              "invalid type: integer `1`, expected unit"),
    read_case<JournalRequest>("policy as a boolean", R"(["/r","/r/a","/r/b",true,true,false,true])",
                              "invalid type: boolean `true`, expected string or map"),
    read_case<JournalRequest>("conflicts that are not a list",
                              R"(["/r","/r/a","/r/b",true,true,false,null,{}])",
                              "invalid type: map, expected a sequence"),
    read_case<JournalRequest>("a conflict that is neither object nor array",
                              R"(["/r","/r/a","/r/b",true,true,false,null,[1]])",
                              "invalid type: integer `1`, expected struct ApprovedLabelConflict"),
    read_case<JournalRequest>("array of six", R"(["/r","/r/a","/r/b",true,true,false])",
                              kRequestWritten),
    read_case<JournalRequest>("array of five", R"(["/r","/r/a","/r/b",true,true])",
                              "invalid length 5, expected struct JournalRequest with 8 elements"),
    read_case<JournalRequest>("keepSource as text", R"(["/r","/r/a","/r/b","true",true,false])",
                              R"(invalid type: string "true", expected a boolean)"),
    read_case<TransferPathMapping>("an undeclared key is skipped",
                                   R"({"source":"a","destination":"b","note":1})",
                                   R"({"source":"a","destination":"b"})"),
    read_case<TransferPathMapping>(
        "array of one", R"(["a"])",
        "invalid length 1, expected struct TransferPathMapping with 2 elements"),
    read_case<FileOutcome>(
        "object form",
        R"({"userCancelled":false,"partialSuccess":true,"success":false,"completedSources":["a"]})",
        R"({"completedSources":["a"],"success":false,"partialSuccess":true,)"
        R"("userCancelled":false})"),
    read_case<FileOutcome>(
        "an undeclared key",
        R"({"completedSources":[],"success":true,"partialSuccess":false,"userCancelled":false,)"
        R"("x":null})",
        "unknown field `x`, expected one of `completedSources`, `success`, `partialSuccess`, "
        "`userCancelled`"),
    read_case<FileOutcome>("a number among the sources", R"([["a",2],true,false,false])",
                           "invalid type: integer `2`, expected a string"),
    read_case<FileOutcome>("array of three", R"([["a"],true,false])",
                           "invalid length 3, expected struct FileOutcome with 4 elements"),
};

TEST(MetadataTransferRecords, ReadFromValueAndTextAlike) {
  // The trace names the row, since the two comparisons below look the same for each input.
  for (const ReadCase& c : kCases) {
    SCOPED_TRACE(c.what);
    // The parsed form visits keys in byte order, the text in its written order. A row with two
    // faults belongs here only if both orders lead to the same message.
    EXPECT_EQ(c.from_value(c.input), c.expected);
    EXPECT_EQ(c.from_text(c.input), c.expected);
  }
}

TEST(MetadataTransferRecords, ArraysTooLong) {
  // A parsed array has a known size, so the error can give the full length, 5 for an outcome of
  // four fields.
  EXPECT_EQ(read_from_value<FileOutcome>(R"([[],true,false,false,1])"),
            "invalid length 5, expected fewer elements in array");
  // The text reader takes four elements and then expects the closing bracket, so it cannot know
  // the length. It reports a position instead: in `[[],true,false,false,1]` column 22 is the
  // surplus 1, just after the comma.
  EXPECT_EQ(json::testing::text_error<FileOutcome>(R"([[],true,false,false,1])"),
            "trailing characters at line 1 column 22");
  // The limit also holds for arrays nested in a list: a conflict has eight elements, and the "x"
  // is the ninth.
  EXPECT_EQ(read_from_value<std::vector<records::ApprovedLabelConflict>>(
                R"([["/r","/d","a","b","l1","t1","l2","t2","x"]])"),
            "invalid length 9, expected fewer elements in array");
}

TEST(MetadataTransferRecords, StoredTextIsOrderedAndRefusesRepeatedKeys) {
  // Stored text is read in its own order: the first wrong value met is reported.
  EXPECT_EQ(read_from_text<FileOutcome>(R"({"success":"x","completedSources":1})"),
            R"(invalid type: string "x", expected a boolean)");
  // The same input gives another error once parsed, because `completedSources` sorts before
  // `success`. Its 1 is met first, and the wrong `success` is never reached.
  EXPECT_EQ(read_from_value<FileOutcome>(R"({"success":"x","completedSources":1})"),
            "invalid type: integer `1`, expected a sequence");
  // Checked on text only, since the error belongs to reading keys as they come. Column 25 is the
  // closing quote of the second `success`, so the repeat is refused before its value is read.
  EXPECT_EQ(json::testing::text_error<FileOutcome>(R"({"success":true,"success":false})"),
            "duplicate field `success` at line 1 column 25");
  // `success` and `user_cancelled` are left at their defaults. The trip through text must bring
  // back an equal record, with the sources in the same order, because the journal stores outcomes
  // as text and reads them again.
  const FileOutcome outcome{.completed_sources = {"/a", "/b"}, .partial_success = true};
  EXPECT_EQ(json::from_text<FileOutcome>(json::to_text(outcome)), outcome);
}

}  // namespace
}  // namespace tx::portable_metadata
