// The replies and events of the file, device, archive and provider operations
// as the interface receives them.
#include "records/file_operation_records.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "json/json.h"
#include "records/archive_reply_records.h"

namespace tx::records {
namespace {

// `written` owns its text because it comes from a temporary, while `expected` views a literal,
// which lives as long as the program.
struct WriteCase {
  const char* what;
  std::string written;
  std::string_view expected;
};

// 2^53 + 1 = 9007199254740993 is the first whole number that a double cannot hold. A writer that
// went through a double would print 9007199254740992.
constexpr std::uint64_t kAboveDoublePrecision = (std::uint64_t{1} << 53) + 1;

TEST(FileOperationRecords, WrittenInDeclarationOrder) {
  // The records differ in their defaults: the plain operation result starts as successful, while
  // the outcome and the completion count as failed until success is set. A missing list of
  // completed sources is null, unlike the failure list, which is [] when empty. Rows whose text
  // contains "(s)" right before a quote need the j delimiter, since that pair would end a plain
  // raw string.
  const WriteCase cases[] = {
      {"outcome without completed sources: null list, empty failure list",
       json::to_text(FileOperationOutcome{
           .success = true, .message = "Copied 2 item(s)", .files_processed = 2}),
       R"j({"completed_sources":null,"success":true,"message":"Copied 2 item(s)",)j"
       R"("files_processed":2,)"
       R"("files_failed":0,"partial_success":false,"failed_items":[],"user_cancelled":false})"},
      {"outcome of a partial, cancelled run",
       json::to_text(FileOperationOutcome{.completed_sources = std::vector<std::string>{"/a"},
                                          .message = "m",
                                          .files_processed = 1,
                                          .files_failed = 1,
                                          .partial_success = true,
                                          .failed_items = {"/b: denied"},
                                          .user_cancelled = true}),
       R"({"completed_sources":["/a"],"success":false,"message":"m","files_processed":1,)"
       R"("files_failed":1,"partial_success":true,"failed_items":["/b: denied"],)"
       R"("user_cancelled":true})"},
      {"counts above 2^53 stay exact integers",
       json::to_text(OperationResult{.message = "Deleted 9007199254740993 item(s)",
                                     .files_processed = kAboveDoublePrecision}),
       R"j({"success":true,"message":"Deleted 9007199254740993 item(s)",)j"
       R"("files_processed":9007199254740993})"},
      {"progress",
       json::to_text(OperationProgress{.operation = "copy",
                                       .current_file = "Starting...",
                                       .bytes_copied = 0,
                                       .bytes_total = std::numeric_limits<std::uint64_t>::max(),
                                       .files_completed = 0,
                                       .files_total = 3}),
       R"({"operation":"copy","current_file":"Starting...","bytes_copied":0,)"
       R"("bytes_total":18446744073709551615,"files_completed":0,"files_total":3})"},
      {"completion carries error null, never missing",
       json::to_text(OperationComplete{.operation = "move", .success = true, .files_count = 4}),
       R"({"operation":"move","success":true,"files_count":4,"error":null})"},
      {"completion with a failure text",
       json::to_text(OperationComplete{.operation = "delete", .error = "Access denied"}),
       R"({"operation":"delete","success":false,"files_count":0,"error":"Access denied"})"},
      {"copy preflight",
       json::to_text(CopyPreflight{.token = "t-1", .items = 3, .bytes = 4096, .folders = 1}),
       R"({"token":"t-1","items":3,"bytes":4096,"folders":1})"},
      {"delete inspection uses camelCase keys",
       json::to_text(DeleteInspection{
           .selected_folders = 3, .non_empty_folders = 2, .unreadable_folders = 1}),
       R"({"selectedFolders":3,"nonEmptyFolders":2,"unreadableFolders":1})"},
  };
  for (const WriteCase& c : cases) {
    // The texts were already produced while the table was built, so the trace names the row of a
    // failed comparison but not of an exception thrown by a serializer.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.written, c.expected);
  }
}

TEST(FileOperationRecords, ArchiveReplies) {
  using Bytes = ArchiveFileResponse::Bytes;
  using TempPath = ArchiveFileResponse::TempPath;
  // Key styles are mixed among these replies: the recovery issue writes `canRestore`, the test
  // result `archive_type`. The bytes 127 and 255 sit on both sides of the signed char limit, so
  // writing them as signed would turn 255 into -1. An empty file still gives a Bytes reply with
  // [], and quotes in a temporary path are escaped.
  const WriteCase cases[] = {
      {"listing entry",
       json::to_text(ArchiveListEntry{.name = "a.txt", .size = 5, .modified = "2024-01-02 03:04"}),
       R"({"name":"a.txt","is_dir":false,"size":5,"modified":"2024-01-02 03:04"})"},
      {"test result",
       json::to_text(ArchiveTestResult{
           .archive_type = "zip", .entries_tested = 2, .bytes_tested = 10, .warnings = {"w"}}),
       R"({"archive_type":"zip","entries_tested":2,"bytes_tested":10,"warnings":["w"]})"},
      {"empty file in the reply", json::to_text(ArchiveFileResponse{Bytes{}}),
       R"({"type":"Bytes","data":[]})"},
      {"bytes as numbers 0 to 255", json::to_text(ArchiveFileResponse{Bytes{{0, 127, 255}}}),
       R"({"type":"Bytes","data":[0,127,255]})"},
      {"content in a temporary file", json::to_text(ArchiveFileResponse{TempPath{"/tmp/x \"1\""}}),
       R"({"type":"TempPath","data":"/tmp/x \"1\""})"},
      {"recovery issue",
       json::to_text(
           ArchiveRecoveryIssue{.id = "r1", .destination = "/d/a.zip", .can_restore = true}),
       R"({"id":"r1","destination":"/d/a.zip","restored":false,"canRestore":true})"},
      {"nothing to recover is an empty array", json::to_text(std::vector<ArchiveRecoveryIssue>{}),
       "[]"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Compared as whole text, so key order, spacing and null against a missing key all count,
    // which a comparison of parsed values would miss.
    EXPECT_EQ(c.written, c.expected);
  }
}

}  // namespace
}  // namespace tx::records
