// The reductions that keep operation health records free of paths, names
// and free texts.
#include "operations/operation_health.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace tx::operations {
namespace {

// The rules are tried in a fixed order without regard to case, and the first match wins, so the
// order matters for texts that fit several. "cancelled: disk full" is reported as a lack of space.
// A missing text gives "none", while an empty one is a failure of unknown cause.
TEST(OperationHealth, FailureTextsReduceToTheFirstMatchingClass) {
  const std::pair<std::optional<std::string_view>, std::string_view> cases[] = {
      {std::nullopt, "none"},
      {"", "operation_failed"},
      {"There is not enough space on the disk.", "insufficient_space"},
      {"Disk full while writing", "insufficient_space"},
      {"PERMISSION DENIED", "access_denied"},
      {"archive entry not found", "not_found"},            // rule 4 before rule 6
      {"device is locked", "sharing_violation"},           // rule 3 before rule 5
      {"The device is unavailable", "device_unavailable"},
      {"device not connected", "device_unavailable"},
      {"Device was Disconnected", "device_unavailable"},
      {"device reported an error", "operation_failed"},
      {"unavailable right now", "operation_failed"},       // no "device"
      {"cancelled: disk full", "insufficient_space"},
      {"failed to load library", "archive_error"},         // "library" holds "rar"
      {"Bad 7z header", "archive_error"},
      {"User cancelled", "cancelled"},
      {"No such file or directory (os error 2)", "not_found"},
      {"Access is denied.", "operation_failed"},           // the words are not adjacent
      {"sharing violation", "sharing_violation"},
      {"file in use", "sharing_violation"},
  };
  for (const auto& [text, reason] : cases) {
    // The text is part of the failure message because the loop has no other way to show which row
    // went wrong.
    EXPECT_EQ(classify_failure_reason(text), reason) << text.value_or("(none)");
  }
}

// The word is trimmed, wide and no-break spaces included, and lower-cased, then compared as a
// whole. "copy x" is therefore "other", and so is any word outside the known kinds, which keeps
// free text out of the record.
TEST(OperationHealth, OperationWordsReduceToTheirKind) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" \tCoPy  ", "copy"},          {"MKDIR", "create_folder"},   {"extract", "unpack"},
      {"Device_Delete", "device_delete"}, {"sync", "other"},        {"search", "other"},
      {"analyze", "other"},           {"", "other"},                {"\u00a0move\u3000", "move"},
      {"config", "other"},            {"copy x", "other"},          {"create_folder", "create_folder"},
  };
  for (const auto& [word, kind] : cases) EXPECT_EQ(classify_operation_kind(word), kind) << word;
}

// A known reason code, trimmed and lower-cased, sets both category and reason. An unknown, empty
// or missing code, or "unspecified" itself, leaves the category to the error text and the reason
// at "unspecified"; "gremlins" never reaches the record.
TEST(OperationHealth, PromptRecordsPreferAKnownReasonCode) {
  struct Case {
    std::optional<std::string_view> reason_code;
    std::string_view error;
    std::string_view category, reason;
  };
  const Case cases[] = {
      {" Destination_Exists ", "whatever", "destination_exists", "destination_exists"},
      {"unspecified", "Access denied", "access_denied", "unspecified"},
      {"gremlins", "access denied", "access_denied", "unspecified"},
      {std::nullopt, "access denied", "access_denied", "unspecified"},
      {"", "", "operation_failed", "unspecified"},
      {"RECYCLE_CAPACITY", "", "recycle_capacity", "recycle_capacity"},
  };
  // The id, word and choice count stay the same throughout, so only the code and the error text
  // can change the two fields checked.
  for (const Case& c : cases) {
    const json::Value details = build_prompt_health_record("op", "Copy", c.error, c.reason_code, 3);
    EXPECT_EQ(details["category"], c.category) << c.reason_code.value_or("(none)");
    EXPECT_EQ(details["reasonCode"], c.reason);
  }
  // The full text fixes what a prompt record may contain: the id only as a digest, the number of
  // choices but not the choices, and no error text.
  EXPECT_EQ(build_prompt_health_record("op-9", "extract", "e", std::nullopt, 2).dump(),
            R"({"category":"operation_failed","choiceCount":2,"kind":"unpack","opId":")" +
                hash_text_sha256_hex("op-9") + R"(","phase":"prompt","reasonCode":"unspecified"})");
}

// The outcomes are checked in order: cancelled wins over success, as the first row sets both, then
// success, partial success and failure. In these rows only the plain failure has an error text to
// reduce to a reason.
TEST(OperationHealth, TerminalRecordsNameTheOutcome) {
  struct Case {
    TerminalFacts facts;
    std::string_view category, reason;
  };
  const Case cases[] = {
      {{.operation = "copy", .success = true, .user_cancelled = true}, "cancelled", "none"},
      {{.operation = "copy", .success = true}, "success", "none"},
      {{.operation = "copy", .partial_success = true}, "partial_failure", "none"},
      {{.operation = "copy", .error = "Permission denied"}, "failure", "access_denied"},
  };
  for (const Case& c : cases) {
    const json::Value details = build_terminal_health_record("op", c.facts);
    EXPECT_EQ(details["category"], c.category);
    EXPECT_EQ(details["reasonCode"], c.reason);
  }
  // The error "x" matches no class and becomes "operation_failed", so the raw text does not appear
  // in the record.
  EXPECT_EQ(build_terminal_health_record(
                "op-2", {.operation = "delete", .files_count = 4, .files_failed = 1, .error = "x"})
                .dump(),
            R"({"category":"failure","filesCount":4,"filesFailed":1,"kind":"delete","opId":")" +
                hash_text_sha256_hex("op-2") +
                R"(","phase":"terminal","reasonCode":"operation_failed"})");
}

// The digest is kept at its full 64 digits, so records of one operation can be matched by an id
// that does not show the original text.
TEST(OperationHealth, DigestsAreTheWholeSha256InLowerCaseHex) {
  EXPECT_EQ(hash_text_sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hash_text_sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A cancel record holds the digest and nothing else.
  EXPECT_EQ(build_cancel_health_record("abc").dump(),
            R"({"opId":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"})");
}

}  // namespace
}  // namespace tx::operations
