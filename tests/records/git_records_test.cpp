// The replies of the repository inspector.
#include "viewers/git_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.h"

namespace tx::viewers {
namespace {

// Compares the JSON written for repository, commit, branch, diff and status records with fixed
// texts, so a renamed key, a changed order or a dropped null fails a test. One table sends several
// record types through json::to_text, with the commit built here supplying empty parents and a
// negative timestamp. The status reply has its own writer and is compared partly as a parsed
// value. The last test covers the two functions that pick the letter and the path shown for a
// changed file.
GitCommit root_commit() {
  return GitCommit{.hash = "0123456789abcdef0123456789abcdef01234567",
                   .short_hash = "0123456",
                   .author = "Ada",
                   .email = "ada@example.org",
                   .timestamp = -86400,
                   .message = "first\n\nbody",
                   .parents = {}};
}

TEST(GitReplies, WrittenInDeclarationOrderWithNullsKept) {
  // `written` owns its text because it is built at run time; `expected` can be a view because it
  // points at string literals, which outlive the table.
  struct Case {
    const char* what;
    std::string written;
    std::string_view expected;
  };
  // Fields a row does not name keep their defaults, which shows how absence is written: an unset
  // optional becomes null, an unset text "" and an empty list []. The last row uses 4294967295,
  // the largest unsigned 32-bit number, which must not wrap to -1.
  const Case cases[] = {
      {"repository",
       json::to_text(GitRepositoryInfo{
           .root_path = "/src/r", .current_branch = "main", .head_detached = true}),
       R"({"root_path":"/src/r","current_branch":"main","head_detached":true})"},
      {"commit without parents", json::to_text(root_commit()),
       R"({"hash":"0123456789abcdef0123456789abcdef01234567","short_hash":"0123456","author":"Ada",)"
       R"("email":"ada@example.org","timestamp":-86400,"message":"first\n\nbody","parents":[]})"},
      {"commit details",
       json::to_text(CommitDetails{
           .info = {.hash = "h", .parents = {"p1", "p2"}},
           .files = {{.path = "a.txt", .status = "A"}, {.path = "b", .status = "M"}}}),
       R"({"info":{"hash":"h","short_hash":"","author":"","email":"","timestamp":0,"message":"",)"
       R"("parents":["p1","p2"]},"files":[{"path":"a.txt","status":"A"},{"path":"b","status":"M"}]})"},
      {"branch without upstream",
       json::to_text(
           std::vector<GitBranch>{{.name = "topic", .last_commit_message = "wip"},
                                  {.name = "origin/main", .is_remote = true, .upstream = "x"}}),
       R"([{"name":"topic","is_current":false,"is_remote":false,"upstream":null,"last_commit_message":"wip"},)"
       R"({"name":"origin/main","is_current":false,"is_remote":true,"upstream":"x","last_commit_message":null}])"},
      {"line only on the new side",
       json::to_text(
           GitDiffLine{.content = "+x", .line_type = "addition", .new_lineno = 4294967295U}),
       R"({"content":"+x","line_type":"addition","old_lineno":null,"new_lineno":4294967295})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.written, c.expected);
  }
}

TEST(GitStatusReply, FilesAsStatusTexts) {
  EXPECT_EQ(serialize_git_status({}), R"({"files":{},"ahead":0,"behind":0})");
  const GitStatus status{.files = {{"m", GitFileStatusKind::Modified},
                                   {"a", GitFileStatusKind::Added},
                                   {"d", GitFileStatusKind::Deleted},
                                   {"r", GitFileStatusKind::Renamed},
                                   {"u", GitFileStatusKind::Untracked},
                                   {"i", GitFileStatusKind::Ignored}},
                         .ahead = 4294967295U,
                         .behind = 2};
  // The order of `files` is not part of the reply; compare it as a value.
  const json::Value written = json::parse_value(serialize_git_status(status));
  // Parsing both sides makes key order and the line break inside the expected text irrelevant, so
  // only names and values count.
  EXPECT_EQ(written, json::parse_value(R"({"files": {"m": "MODIFIED", "a": "ADDED", "d": "DELETED",
      "r": "RENAMED", "u": "UNTRACKED", "i": "IGNORED"}, "ahead": 4294967295, "behind": 2})"));
  // The parsed comparison cannot see the order of the outer keys, so the two ends of the raw text
  // pin `files` first, then `ahead` and `behind`.
  EXPECT_TRUE(serialize_git_status(status).starts_with(R"({"files":{)"));
  EXPECT_TRUE(serialize_git_status(status).ends_with(R"(},"ahead":4294967295,"behind":2})"));
}

TEST(CommitFileChanges, StatusLetterAndPath) {
  // Added, Deleted and Renamed have letters of their own; the other kinds listed, Copied and
  // Conflicted among them, share "M".
  const std::pair<GitDeltaKind, std::string_view> letters[] = {
      {GitDeltaKind::Added, "A"},      {GitDeltaKind::Deleted, "D"},
      {GitDeltaKind::Renamed, "R"},    {GitDeltaKind::Modified, "M"},
      {GitDeltaKind::Copied, "M"},     {GitDeltaKind::TypeChange, "M"},
      {GitDeltaKind::Unmodified, "M"}, {GitDeltaKind::Conflicted, "M"},
      {GitDeltaKind::Unreadable, "M"},
  };
  for (const auto& [kind, letter] : letters) {
    SCOPED_TRACE(letter);
    EXPECT_EQ(commit_change_status(kind), letter);
  }
  // The new path wins when both are present, the old one stands in when the new one is absent, and
  // "unknown" is the answer when neither exists.
  EXPECT_EQ(commit_change_path("new", "old"), "new");
  EXPECT_EQ(commit_change_path(std::nullopt, "old"), "old");
  EXPECT_EQ(commit_change_path(std::nullopt, std::nullopt), "unknown");
}

}  // namespace
}  // namespace tx::viewers
