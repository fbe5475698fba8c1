// Folder comparison sessions: the ten request records read from the argument
// `request`, and the replies and progress written back to the interface.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json/conversions.h"
#include "json/test_support.h"
#include "sync/comparison_reply_records.h"
#include "sync/comparison_request_records.h"

namespace tx::sync {
namespace {

using json::testing::expect_alike;
using json::testing::read_case;
using json::testing::ReadCase;
using json::testing::read_from_text;
using json::testing::read_from_value;

// A full array read and written back pins every record's keys, their spelling,
// their order and the kind each element takes.
TEST(ComparisonRecords, EveryRequestReadsFromItsArrayForm) {
  // The values are chosen so that a mix-up shows. The flags alternate between true and false, so
  // two swapped neighbours would change the output, and the range request runs the opposite
  // pattern to the page request. The offset 4294967296 is 2^32, which proves that the field is
  // wider than 32 bits. In the batch request `afterId` is null but still takes up its place, as an
  // array identifies its elements by position alone.
  expect_alike({
      read_case<SyncSessionKey>("session key", R"(["s", 7])",
                                R"({"sessionId":"s","generation":7})"),
      read_case<SyncActionStatsRequest>("stats request", R"(["s", 7])",
                                        R"({"sessionId":"s","generation":7})"),
      read_case<StartSyncCompareRequest>(
          "start", R"(["/l", "/r", "*.txt", true, false])",
          R"({"leftRoot":"/l","rightRoot":"/r","pattern":"*.txt","subdirs":true,)"
          R"("ignoreDate":false})"),
      read_case<SyncPageRequest>(
          "page",
          R"(["s", 1, 4294967296, 50, "name", true, false, true, false, true, false, true])",
          R"({"sessionId":"s","generation":1,"offset":4294967296,"limit":50,"sortMode":"name",)"
          R"("showEqual":true,"showDifferent":false,"showUniqueLeft":true,"showUniqueRight":false,)"
          R"("showConflict":true,"showSpecial":false,"showMarked":true})"),
      read_case<SetSyncActionsRequest>(
          "actions", R"(["s", 1, ["a", "b"], "copyLeftToRight"])",
          R"({"sessionId":"s","generation":1,"ids":["a","b"],"action":"copyLeftToRight"})"),
      read_case<SetSyncActionRangeRequest>(
          "range",
          R"(["s", 1, 3, 9, "skip", "size", false, true, false, true, false, true, false])",
          R"({"sessionId":"s","generation":1,"startOffset":3,"endOffset":9,"action":"skip",)"
          R"("sortMode":"size","showEqual":false,"showDifferent":true,"showUniqueLeft":false,)"
          R"("showUniqueRight":true,"showConflict":false,"showSpecial":true,"showMarked":false})"),
      read_case<SetSyncActionPresetRequest>(
          "preset", R"(["s", 1, "mirror"])",
          R"({"sessionId":"s","generation":1,"preset":"mirror"})"),
      read_case<SyncExecutionBatchRequest>(
          "batch, afterId present as null", R"(["s", 1, null, 100, []])",
          R"({"sessionId":"s","generation":1,"afterId":null,"limit":100,"includeActions":[]})"),
      read_case<ExecuteSyncRequest>(
          "execute", R"(["s", 1, "op-1", ["copy"], true, false])",
          R"({"sessionId":"s","generation":1,"opId":"op-1","includeActions":["copy"],)"
          R"("confirmOverwrites":true,"retryIncompleteOnly":false})"),
      read_case<SyncExecutionResultsRequest>(
          "results", R"(["s", 1, 0, 25, true])",
          R"({"sessionId":"s","generation":1,"offset":0,"limit":25,"incompleteOnly":true})"),
  });
}

// Nothing has a default, so an empty array fails at position 0 and names the
// record with its field count.
TEST(ComparisonRecords, ErrorTextsNameEachRequestWithItsFieldCount) {
  // The count in each message is the number of fields, including the optional `afterId` of the
  // batch request, so adding a field to a record changes its text here. The case names are left
  // empty because the record's own name is part of the message. For a value of the wrong kind, as
  // in the last case, the record is named without a count.
  expect_alike({
      read_case<SyncSessionKey>("", "[]",
                                "invalid length 0, expected struct SyncSessionKey with 2 elements"),
      read_case<SyncActionStatsRequest>(
          "", "[]", "invalid length 0, expected struct SyncActionStatsRequest with 2 elements"),
      read_case<StartSyncCompareRequest>(
          "", "[]", "invalid length 0, expected struct StartSyncCompareRequest with 5 elements"),
      read_case<SyncPageRequest>(
          "", "[]", "invalid length 0, expected struct SyncPageRequest with 12 elements"),
      read_case<SetSyncActionsRequest>(
          "", "[]", "invalid length 0, expected struct SetSyncActionsRequest with 4 elements"),
      read_case<SetSyncActionRangeRequest>(
          "", "[]", "invalid length 0, expected struct SetSyncActionRangeRequest with 13 elements"),
      read_case<SetSyncActionPresetRequest>(
          "", "[]", "invalid length 0, expected struct SetSyncActionPresetRequest with 3 elements"),
      read_case<SyncExecutionBatchRequest>(
          "", "[]", "invalid length 0, expected struct SyncExecutionBatchRequest with 5 elements"),
      read_case<ExecuteSyncRequest>(
          "", "[]", "invalid length 0, expected struct ExecuteSyncRequest with 6 elements"),
      read_case<SyncExecutionResultsRequest>(
          "", "[]",
          "invalid length 0, expected struct SyncExecutionResultsRequest with 5 elements"),
      read_case<SyncPageRequest>("a text", R"("s")",
                                 R"(invalid type: string "s", expected struct SyncPageRequest)"),
  });
}

// Compact and in declaration order, so the text is at once a valid input and the exact output
// expected for it. That is why changed copies can be compared with themselves below. The empty
// `sortMode` passes because the text is not checked against a list of modes.
constexpr std::string_view kPageRequest =
    R"({"sessionId":"s","generation":1,"offset":0,"limit":10,"sortMode":"","showEqual":true,)"
    R"("showDifferent":true,"showUniqueLeft":true,"showUniqueRight":true,"showConflict":true,)"
    R"("showSpecial":true,"showMarked":true})";

// kPageRequest with one member's value replaced.
std::string page_request_with(std::string_view key, std::string_view value) {
  // A string_view cannot be edited, so the replacement is made in a copy.
  std::string text(kPageRequest);
  // The search includes the quotes and the colon, so it finds a key and not a value with the same
  // text. Those three characters plus the key give the distance to the value: for `limit` that is
  // 5 + 3 = 8 characters past the opening quote, at the 1 of 10. The key has to be one that
  // kPageRequest contains, since the result of find is used unchecked.
  const std::size_t start =
      text.find(std::string("\"") + std::string(key) + "\":") + key.size() + 3;
  // The value ends at the next comma, or at the closing brace for the last member, `showMarked`.
  // This works because no value in kPageRequest contains either character; a list or a nested
  // object would be cut short.
  const std::size_t end = text.find_first_of(",}", start);
  // `value` goes in as raw JSON, so a text needs its own quotes: "7" with quotes tests a string,
  // while 5 without them tests a number.
  return text.replace(start, end - start, value);
}

TEST(ComparisonRecords, RequestValuesAreCheckedForKindAndWidthOnly) {
  // In the first case substr(1) drops the opening brace of kPageRequest so that its members can
  // follow the extra ones. `SessionId` holds a number there without harm, because a key in another
  // case counts as unknown and is skipped; on its own it leaves `sessionId` missing. The limit
  // 4294967296 is one above the u32 maximum, though `offset` accepts the same number. The start
  // request lacks four keys, and the first in declaration order is named. Empty ids and actions
  // pass, so their meaning has to be checked by whoever uses the record.
  expect_alike({
      read_case<SyncPageRequest>("keys the record lacks are skipped, whatever they hold",
                                 R"({"zz": {"a": [1, null]}, "SessionId": 5, "extra": -2.5, )" +
                                     std::string(kPageRequest.substr(1)),
                                 kPageRequest),
      read_case<SyncPageRequest>("largest generation",
                                 page_request_with("generation", "18446744073709551615"),
                                 page_request_with("generation", "18446744073709551615")),
      read_case<SyncPageRequest>("limit beyond u32", page_request_with("limit", "4294967296"),
                                 "invalid value: integer `4294967296`, expected u32"),
      read_case<SyncPageRequest>("sessionId as a number", page_request_with("sessionId", "5"),
                                 "invalid type: integer `5`, expected a string"),
      read_case<SyncPageRequest>("generation as digits in a text",
                                 page_request_with("generation", R"("7")"),
                                 R"(invalid type: string "7", expected u64)"),
      read_case<SyncPageRequest>("negative generation", page_request_with("generation", "-1"),
                                 "invalid value: integer `-1`, expected u64"),
      read_case<SyncPageRequest>("whole float generation", page_request_with("generation", "2.0"),
                                 "invalid type: floating point `2.0`, expected u64"),
      read_case<SyncSessionKey>("a key differing only in case is not the key",
                                R"({"SessionId": "s", "generation": 1})",
                                "missing field `sessionId`"),
      read_case<StartSyncCompareRequest>("first missing key in declaration order",
                                         R"({"leftRoot": "/l"})", "missing field `rightRoot`"),
      read_case<SetSyncActionsRequest>(
          "empty ids and action pass",
          R"({"sessionId": "s", "generation": 1, "ids": [], "action": ""})",
          R"({"sessionId":"s","generation":1,"ids":[],"action":""})"),
      read_case<SetSyncActionsRequest>(
          "a number among the ids",
          R"({"sessionId": "s", "generation": 1, "ids": ["a", 1], "action": "x"})",
          "invalid type: integer `1`, expected a string"),
  });
  // Three elements for a record of two fields: the excess is an error and is not ignored, unlike
  // an extra key in an object.
  EXPECT_EQ(json::testing::value_error<SyncSessionKey>(R"(["s", 1, 2])"),
            "invalid length 3, expected fewer elements in array");
}

TEST(ComparisonRecords, AfterIdIsTheOnlyOptionalField) {
  // Expected for both the omitted and the null `afterId`, which shows that the record does not
  // keep the two apart.
  constexpr std::string_view kWithoutAfterId =
      R"({"sessionId":"s","generation":1,"afterId":null,"limit":5,"includeActions":["copy"]})";
  // Being optional means that the key may be absent or null, not that another kind is allowed: the
  // number 9 is refused. It also holds for the object form only. The array ["s", 1] ends just
  // where `afterId` would come and fails with length 2, as the elements after it could not be
  // placed.
  expect_alike({
      read_case<SyncExecutionBatchRequest>(
          "left out",
          R"({"sessionId": "s", "generation": 1, "limit": 5, "includeActions": ["copy"]})",
          kWithoutAfterId),
      read_case<SyncExecutionBatchRequest>("null", kWithoutAfterId, kWithoutAfterId),
      read_case<SyncExecutionBatchRequest>(
          "given",
          R"({"sessionId": "s", "generation": 1, "afterId": "r9", "limit": 5,)"
          R"( "includeActions": []})",
          R"({"sessionId":"s","generation":1,"afterId":"r9","limit":5,"includeActions":[]})"),
      read_case<SyncExecutionBatchRequest>(
          "a number",
          R"({"sessionId": "s", "generation": 1, "afterId": 9, "limit": 5, "includeActions": []})",
          "invalid type: integer `9`, expected a string"),
      read_case<SyncExecutionBatchRequest>("includeActions is still required",
                                           R"({"sessionId": "s", "generation": 1, "limit": 5})",
                                           "missing field `includeActions`"),
      read_case<SyncExecutionBatchRequest>(
          "its array element must be present", R"(["s", 1])",
          "invalid length 2, expected struct SyncExecutionBatchRequest with 5 elements"),
  });
}

// Shared by the page and batch tests. The size is the u64 maximum, so a writer that went through a
// signed or floating-point number would show it. The two flags, for a directory and a reparse
// point, are not set and are expected as false.
SyncEntry left_entry() {
  return {.relative_path = "d/a.txt",
          .name = "a.txt",
          .side = "left",
          .size = 18446744073709551615ULL,
          .modified = "2024-05-01 10:00",
          .full_path = "/l/d/a.txt"};
}

TEST(ComparisonRecords, PageWritesAbsentSidesAndErrorsAsNull) {
  // The row has no `right` and the status no `error`; both have to be written as null, so that the
  // reader of the reply finds the same keys each time.
  const SyncPage page{
      .session_id = "s",
      .generation = 3,
      .offset = 0,
      .total = 1,
      .rows = {{.id = "r1",
                .relative_path = "d/a.txt",
                .name = "a.txt",
                .left = left_entry(),
                .state = "uniqueLeft",
                .action = "copyLeftToRight",
                .reason = "only left"}},
      .status = {.phase = "done", .scanned_left = 1, .scanned_right = 0, .complete = true},
      .stats = {.total = 1, .unique_left = 1},
  };
  // Checks the nested records in one text: the page, its row, the entry on the left, the status
  // and the stats. Counters that were not set appear as 0 and not as gaps, and the keys keep
  // declaration order at each level.
  EXPECT_EQ(json::to_text(page),
            R"({"sessionId":"s","generation":3,"offset":0,"total":1,)"
            R"("rows":[{"id":"r1","relativePath":"d/a.txt","name":"a.txt","isDir":false,)"
            R"("left":{"relativePath":"d/a.txt","name":"a.txt","side":"left","isDir":false,)"
            R"("size":18446744073709551615,"modified":"2024-05-01 10:00","fullPath":"/l/d/a.txt",)"
            R"("isReparse":false},"right":null,"state":"uniqueLeft","action":"copyLeftToRight",)"
            R"("reason":"only left"}],"status":{"phase":"done","scannedLeft":1,"scannedRight":0,)"
            R"("complete":true,"cancelled":false,"error":null},)"
            R"("stats":{"total":1,"equal":0,"different":0,)"
            R"("uniqueLeft":1,"uniqueRight":0,"conflict":0,"special":0,"marked":0}})");

  // The counterpart to the page above: here `error` holds a text and there are no rows, which
  // gives an empty list and not null. The stats object is still written in full, with zeros.
  const SyncPage empty{.session_id = "s", .status = {.phase = "scanning", .error = "denied"}};
  EXPECT_EQ(
      json::to_text(empty),
      R"({"sessionId":"s","generation":0,"offset":0,"total":0,"rows":[],)"
      R"("status":{"phase":"scanning",)"
      R"("scannedLeft":0,"scannedRight":0,"complete":false,"cancelled":false,"error":"denied"},)"
      R"("stats":{"total":0,"equal":0,"different":0,"uniqueLeft":0,"uniqueRight":0,"conflict":0,)"
      R"("special":0,"marked":0}})");
}

TEST(ComparisonRecords, ExecutionRepliesKeepEveryKey) {
  // A deletion has no destination, and its error is unset as well, so this row covers null in both
  // places.
  const SyncPlanRow deletion{
      .seq = 1, .action = "deleteRight", .source = "/r/x", .status = "pending"};
  // Here both optional fields are filled, so together the two rows show each of them as null and
  // as text.
  const SyncPlanRow failed_copy{.seq = 2,
                                .action = "copyLeftToRight",
                                .source = "/l/a",
                                .destination = "/r/a",
                                .status = "failed",
                                .error = "Access is denied"};
  // A batch's rows are compared rows, written exactly as a page's.
  const SyncRow marked{.id = "d/a.txt",
                       .relative_path = "d/a.txt",
                       .name = "a.txt",
                       .left = left_entry(),
                       .state = "unique-left",
                       .action = "copy-left-to-right"};
  // The expected text is built with to_text(marked), so this check only says that a batch writes a
  // row just as the row is written alone. The exact keys of a row are pinned by the page test, and
  // a change to them would not fail here.
  EXPECT_EQ(json::to_text(SyncExecutionBatch{
                .session_id = "s", .generation = 2, .total = 2, .next_cursor = "d/a.txt", .rows = {marked}}),
            R"({"sessionId":"s","generation":2,"total":2,"nextCursor":"d/a.txt","rows":[)" +
                json::to_text(marked) + "]}");
  // The rows come out in the order in which they were given; the reply is not regrouped by status
  // or action.
  EXPECT_EQ(json::to_text(SyncExecutionResultsPage{.total = 2, .rows = {deletion, failed_copy}}),
            R"({"total":2,"rows":[)"
            R"({"seq":1,"action":"deleteRight","source":"/r/x","destination":null,"status":"pending",)"
            R"("error":null},)"
            R"({"seq":2,"action":"copyLeftToRight","source":"/l/a","destination":"/r/a",)"
            R"("status":"failed",)"
            R"("error":"Access is denied"}]})");
  // The cursor is a text even when it consists of digits, so it is written as "2" with quotes.
  EXPECT_EQ(json::to_text(SyncExecutionBatch{.session_id = "s", .next_cursor = "2"}),
            R"({"sessionId":"s","generation":0,"total":0,"nextCursor":"2","rows":[]})");
  // A total of 7 beside an empty list shows that the number is written as given and not taken from
  // the rows.
  EXPECT_EQ(json::to_text(SyncExecutionResultsPage{.total = 7}), R"({"total":7,"rows":[]})");
  // The counters are all different, so two swapped members would show in the text. They do not add
  // up: 1 + 2 + 3 + 4 + 5 is 15, not the total of 9. The writer therefore copies the figures
  // without checking them against each other.
  EXPECT_EQ(json::to_text(SyncExecutionResult{.total = 9,
                                              .completed = 1,
                                              .skipped = 2,
                                              .failed = 3,
                                              .cancelled = 4,
                                              .not_attempted = 5,
                                              .copied = 6,
                                              .deleted = 7,
                                              .user_cancelled = true}),
            R"({"total":9,"completed":1,"skipped":2,"failed":3,"cancelled":4,"notAttempted":5,)"
            R"("copied":6,"deleted":7,"userCancelled":true})");
  // Each pair is given by position, the count first and then the size, and no number occurs twice,
  // so neither a swapped pair nor a swapped action could go unnoticed.
  EXPECT_EQ(json::to_text(SyncActionStats{.copy_left_to_right = {1, 10},
                                          .copy_right_to_left = {2, 20},
                                          .delete_left = {3, 30},
                                          .delete_right = {4, 40},
                                          .delete_both = {5, 50}}),
            R"({"copyLeftToRight":{"count":1,"size":10},"copyRightToLeft":{"count":2,"size":20},)"
            R"("deleteLeft":{"count":3,"size":30},"deleteRight":{"count":4,"size":40},)"
            R"("deleteBoth":{"count":5,"size":50}})");
}

// The event payload is a JSON value, so its keys come out in byte order; the
// same state inside a page keeps the declaration order. Only the order differs.
TEST(ComparisonRecords, ProgressEventPayloadSortsItsKeys) {
  const SyncScanProgress progress{.phase = "comparing", .scanned_left = 12, .scanned_right = 7};
  // Turning the record into a value is what sorts the keys: `cancelled` comes first here, while
  // the text written straight from the record below starts with `phase`.
  const json::Value payload = json::to_json_value(progress);
  EXPECT_EQ(
      payload.dump(),
      R"({"cancelled":false,"complete":false,"error":null,"phase":"comparing","scannedLeft":12,)"
      R"("scannedRight":7})");
  // Converting the whole page also converts the status inside it, so the two can be compared as
  // values. A field added to only one of the two conversions would break the equality.
  const json::Value page = json::to_json_value(SyncPage{.status = progress});
  EXPECT_EQ(page.at("status"), payload);
  // Written directly from the record and not through a value, which is why the declaration order
  // is kept.
  EXPECT_EQ(json::to_text(progress),
            R"({"phase":"comparing","scannedLeft":12,"scannedRight":7,"complete":false,)"
            R"("cancelled":false,"error":null})");
}

}  // namespace
}  // namespace tx::sync
