// The input rules of queued requests in their fixed order, the forms of ids
// and owner tokens, and the classes of paths a queued entry may name.
#include "operations/queued_operation_rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace tx::operations {
namespace {

using records::QueuedCopyConflictPolicy;
using records::QueuedFileOperation;
using records::QueuedFileOperationKind;
using Kind = QueuedFileOperationKind;

// Checks the rules for queued requests, owner tokens and paths against fixed answers, with values
// built in memory. For requests, copy_request gives one that passes, each row of the table may
// change it, and verdict turns the result into "pass" or the error's text. Some rows break more
// than one rule, so the expected text also fixes the order of the checks: the context comes before
// the inputs, and the inputs before the options of the kind. Tokens and paths have tables of their
// own with plain answers.
QueuedFileOperation copy_request() {
  return {.kind = Kind::Copy, .sources = {"/a"}, .destination = "/d", .profile_id = "p"};
}

std::string verdict(const QueuedFileOperation& request) {
  const auto checked = validate_queued_operation(request);
  return checked ? "pass" : checked.error().text();
}

// What is allowed depends on the kind: merge passes on a copy but not on a move, skipping existing
// files passes on a move but not on a pack, and a context passes on a move but not on a delete.
// Moving a check to another place changes which text comes out for rows with two faults.
TEST(QueuedOperationRules, ValidationTextsInOrder) {
  struct Case {
    const char* what;
    // A NUL inside a string needs the length given to the constructor: with length 4 the source
    // row keeps a slash, a, NUL and b, while the literal alone would end after the a.
    std::function<void(QueuedFileOperation&)> change;
    std::string expected;
  };
  // The row that uses it adds two more characters, giving a text 2 bytes over. The value is no
  // object and the sources are emptied too, so the size message shows that size is judged before
  // both.
  const std::string big(kMaxMetadataContextBytes - 2, 'x');  // with its quotes: exactly the bound
  // Around its value, {"k":""} takes 8 bytes, so a string of the bound less 8 gives exactly the
  // bound as text, and less 7 one byte more. The bound itself is allowed.
  const Case cases[] = {
      {"a plain copy", [](auto&) {}, "pass"},
      {"context of exactly 1 MiB as text",
       [&](auto& r) { r.metadata_context = json::Value{{"k", std::string(kMaxMetadataContextBytes - 8, 'x')}}; },
       "pass"},
      {"context one byte over 1 MiB",
       [&](auto& r) { r.metadata_context = json::Value{{"k", std::string(kMaxMetadataContextBytes - 7, 'x')}}; },
       "Metadata operation context is too large"},
      {"an oversized context is measured before its form",
       [&](auto& r) { r.metadata_context = json::Value(big + "xx"); r.sources.clear(); },
       "Metadata operation context is too large"},
      {"context that is an array", [](auto& r) { r.metadata_context = json::Value::array({1}); },
       "Invalid metadata operation context"},
      {"context on a delete",
       [](auto& r) { r.kind = Kind::Delete; r.destination.reset(); r.metadata_context = json::Value::object(); },
       "Invalid metadata operation context"},
      {"context on a move", [](auto& r) { r.kind = Kind::Move; r.metadata_context = json::Value::object(); },
       "pass"},
      {"no sources", [](auto& r) { r.sources.clear(); }, "Invalid queued operation inputs"},
      {"10,000 sources", [](auto& r) { r.sources.assign(10'000, "/a"); }, "pass"},
      {"10,001 sources", [](auto& r) { r.sources.assign(10'001, "/a"); }, "Invalid queued operation inputs"},
      {"empty profile", [](auto& r) { r.profile_id.clear(); }, "Invalid queued operation inputs"},
      {"an empty source", [](auto& r) { r.sources.push_back(""); }, "Invalid queued operation inputs"},
      {"a NUL in a source", [](auto& r) { r.sources.push_back(std::string("/a\0b", 4)); },
       "Invalid queued operation inputs"},
      {"a NUL in the profile", [](auto& r) { r.profile_id = std::string("p\0", 2); },
       "Invalid queued operation inputs"},
      {"inputs before options: a delete with no sources and a destination",
       [](auto& r) { r.kind = Kind::Delete; r.sources.clear(); }, "Invalid queued operation inputs"},
      {"permanent delete without destination",
       [](auto& r) { r.kind = Kind::Delete; r.destination.reset(); r.permanent_delete = true; }, "pass"},
      {"delete with a destination", [](auto& r) { r.kind = Kind::Delete; }, "Invalid delete operation options"},
      {"delete skipping existing",
       [](auto& r) { r.kind = Kind::Delete; r.destination.reset(); r.skip_existing = true; },
       "Invalid delete operation options"},
      {"delete with a conflict policy",
       [](auto& r) { r.kind = Kind::Delete; r.destination.reset(); r.conflict_policy = QueuedCopyConflictPolicy::Merge; },
       "Invalid delete operation options"},
      {"delete with a copy name",
       [](auto& r) { r.kind = Kind::Delete; r.destination.reset(); r.copy_as_name = "n"; },
       "Invalid delete operation options"},
      {"copy without destination", [](auto& r) { r.destination.reset(); }, "Invalid destination or delete policy"},
      {"copy with an empty destination", [](auto& r) { r.destination = ""; }, "Invalid destination or delete policy"},
      {"a NUL in the destination", [](auto& r) { r.destination = std::string("/d\0", 3); },
       "Invalid destination or delete policy"},
      {"a copy that deletes permanently", [](auto& r) { r.permanent_delete = true; },
       "Invalid destination or delete policy"},
      {"move with merge", [](auto& r) { r.kind = Kind::Move; r.conflict_policy = QueuedCopyConflictPolicy::Merge; },
       "Invalid move conflict policy"},
      {"copy with merge", [](auto& r) { r.conflict_policy = QueuedCopyConflictPolicy::Merge; }, "pass"},
      {"move skipping existing", [](auto& r) { r.kind = Kind::Move; r.skip_existing = true; }, "pass"},
      {"pack skipping existing", [](auto& r) { r.kind = Kind::Pack; r.skip_existing = true; },
       "Invalid composite operation options"},
      {"unpack with a policy", [](auto& r) { r.kind = Kind::Unpack; r.conflict_policy = QueuedCopyConflictPolicy::ReplaceAll; },
       "Invalid composite operation options"},
      {"pack with a name", [](auto& r) { r.kind = Kind::Pack; r.copy_as_name = "n"; },
       "Invalid composite operation options"},
      {"plain pack", [](auto& r) { r.kind = Kind::Pack; }, "pass"},
      {"a copy name", [](auto& r) { r.copy_as_name = "new name"; }, "pass"},
      {"a backslash is part of a name", [](auto& r) { r.copy_as_name = "a\\b"; }, "pass"},
      {"a slash", [](auto& r) { r.copy_as_name = "a/b"; }, "Invalid copy name"},
      {"an empty name", [](auto& r) { r.copy_as_name = ""; }, "Invalid copy name"},
      {"dot", [](auto& r) { r.copy_as_name = "."; }, "Invalid copy name"},
      {"dot dot", [](auto& r) { r.copy_as_name = ".."; }, "Invalid copy name"},
      {"a NUL in the name", [](auto& r) { r.copy_as_name = std::string("a\0", 2); }, "Invalid copy name"},
      {"two sources with a name", [](auto& r) { r.sources.push_back("/b"); r.copy_as_name = "n"; },
       "Invalid copy name"},
      {"a move with a name", [](auto& r) { r.kind = Kind::Move; r.copy_as_name = "n"; }, "Invalid copy name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new request for each row, so changes do not add up. It comes with the destination /d,
    // which the delete rows for other options have to remove, or the destination alone would
    // already cause the refusal.
    QueuedFileOperation request = copy_request();
    c.change(request);
    EXPECT_EQ(verdict(request), c.expected);
  }
}

TEST(QueuedOperationRules, QueueTokens) {
  // The accepted length is 8 to 128, and letters, digits and hyphens pass. The row with é is 9
  // bytes long in UTF-8, so its refusal is due to the character and not the length.
  const std::pair<std::string, bool> cases[] = {
      {"abcdefg", false},          {"abcdefgh", true},  {std::string(128, 'a'), true},
      {std::string(129, 'a'), false}, {"abc-DEF-123", true}, {"abcd_efgh", false},
      {"abcd efgh", false},        {"abcdéfgh", false},  {"", false},
  };
  for (const auto& [token, accepted] : cases) {
    SCOPED_TRACE(token);
    EXPECT_EQ(is_queue_token(token), accepted);
  }
}

TEST(QueuedOperationRules, PathClasses) {
  struct Case {
    std::string_view path;
    bool local;
    // What stands before the colon decides: DEVICE, my_provider-2 and ab pass, with slashes after
    // the colon or without, while a single letter, an empty prefix and one with a dot or slash do
    // not. So C:foo is no provider path and, not being absolute, no local one either.
    bool provider;
    // The file outside the first double colon, when that is an absolute path: /a/x.zip::in::deeper
    // gives /a/x.zip, and x.zip::in gives nothing. A plain local path gives itself, although a
    // path into an archive does not count as local.
    std::optional<std::string_view> local_part;
  };
  const Case cases[] = {
      {"/a/b", true, false, "/a/b"},
      {"/", true, false, "/"},
      {"a/b", false, false, std::nullopt},
      {"./a", false, false, std::nullopt},
      {"C:foo", false, false, std::nullopt},
      {"C:/foo", false, false, std::nullopt},
      {"/a/x.zip::in/b", false, false, "/a/x.zip"},
      {"/a/x.zip::in::deeper", false, false, "/a/x.zip"},
      {"x.zip::in", false, false, std::nullopt},
      {"DEVICE://phone/a", false, true, std::nullopt},
      {"my_provider-2://x", false, true, std::nullopt},
      {"ab:c", false, true, std::nullopt},
      {"/a://b", false, false, std::nullopt},
      {"a.b://x", false, false, std::nullopt},
      {"://x", false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_local_absolute_path(c.path), c.local);
    EXPECT_EQ(is_provider_path(c.path), c.provider);
    EXPECT_EQ(local_part(c.path), c.local_part);
  }
}

}  // namespace
}  // namespace tx::operations
