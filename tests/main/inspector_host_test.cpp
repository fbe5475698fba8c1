// The repository and database inspectors through the headless host.
#include <gtest/gtest.h>

#include <fstream>

#include "host_calls.h"
#include "test_support/environment_override.h"

namespace tx {
namespace {

// Sends the same seven calls twice in one host run, first as the main window and then as a viewer,
// and checks the content of the first replies and the refusal of the others.
TEST(InspectorHost, GitAndSqliteCommandsAnswerTheMainWindowAndRefuseAViewer) {
  test::TempDir dir;
  const auto repo = dir.path() / "repo";
  std::filesystem::create_directories(repo);
  std::ofstream(repo / "a.txt") << "one\n";
  // With sh -c the argument after the script is $0, so the folder reaches the shell without being
  // quoted into the script. HOME and GIT_CONFIG_NOSYSTEM keep the machine's git settings out. The
  // line "two" is added after the commit, which leaves a.txt modified, and data.db lies beside the
  // repository, where git status does not list it.
  const auto made = test::run_process(
      "/bin/sh",
      {"-c",
       "cd \"$0\" && export HOME=\"$0\" GIT_CONFIG_NOSYSTEM=1 && git init -q -b main && git add . && "
       "git -c user.name=A -c user.email=a@b commit -q -m first && echo two >> a.txt && "
       "sqlite3 \"$0/../data.db\" 'CREATE TABLE t(v); INSERT INTO t VALUES (1), (NULL);'",
       repo.string()},
      "");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // libgit2 1.5 leaks its regular-expression match data; the host's leak
  // check at exit would count it as ours.
  const auto suppressions = dir.path() / "lsan.supp";
  std::ofstream(suppressions) << "leak:libpcre2-8.so\n";
  // Must be set before run_host_calls below starts the host, which inherits it.
  test::EnvironmentOverride lsan("LSAN_OPTIONS", "suppressions=" + suppressions.string());

  const std::string root = repo.string();
  const json::Value sqlite_args = {{"path", (dir.path() / "data.db").string()}, {"object", "t"}, {"offset", 0},
                                   {"descending", false}, {"filter", ""}};
  const std::vector<std::pair<std::string, json::Value>> calls = {
      {"detect_git_repository", {{"path", (repo / "a.txt").string()}}},
      {"get_git_status", {{"repoPath", root}}},
      {"get_git_branches", {{"repoPath", root}}},
      {"get_git_history", {{"repoPath", root}, {"limit", 5}}},
      {"get_git_diff", {{"repoPath", root}, {"filePath", "a.txt"}}},
      {"get_commit_details", {{"repoPath", root}, {"commitHash", "HEAD"}}},
      {"inspect_sqlite_viewer", sqlite_args},
  };
  // Ids count on across both loops: 1 to 7 are the main window's calls, 8 to 14 the viewer's.
  std::vector<std::string> lines;
  int id = 0;
  for (const auto& [command, args] : calls) lines.push_back(test::host_call(++id, command, args, "main"));
  for (const auto& [command, args] : calls) lines.push_back(test::host_call(++id, command, args, "viewer-1"));
  const auto replies = test::run_host_calls(lines);

  // The file a.txt was asked about; the answer is the repository's root, with a slash at its end.
  EXPECT_EQ(replies.at(1)["ok"], json::Value::parse(R"({"root_path":")" + root + R"(/","current_branch":"main","head_detached":false})"));
  EXPECT_EQ(replies.at(2)["ok"], json::Value::parse(R"({"files":{"a.txt":"MODIFIED"},"ahead":0,"behind":0})"));
  EXPECT_EQ(replies.at(3)["ok"][0]["name"], "main") << replies.at(3).dump();
  EXPECT_EQ(replies.at(4)["ok"][0]["message"], "first") << replies.at(4).dump();
  EXPECT_EQ(replies.at(5)["ok"].size(), 4u) << replies.at(5).dump();  // header, hunk, context, add
  // HEAD is the first commit, so a.txt counts as added there, though it is modified in the working
  // tree.
  EXPECT_EQ(replies.at(6)["ok"]["files"], json::Value::parse(R"([{"path":"a.txt","status":"A"}])"))
      << replies.at(6).dump();
  // Cells come as text: the integer 1 as "1" and SQL NULL as "NULL".
  EXPECT_EQ(replies.at(7)["ok"], json::Value::parse(R"x({"objects":[{"name":"t","kind":"table","schema":"CREATE TABLE t(v)"}],)x"
                                                    R"x("columns":["v"],"rows":[["1"],["NULL"]],"hasMore":false})x"));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Call i was repeated under id 8 + i, so calls[0] is answered by reply 8. A reply without
    // "err" yields an empty string and fails the comparison instead of throwing.
    EXPECT_EQ(replies.at(8 + static_cast<int>(i)).value("err", std::string()),
              "Command " + calls[i].first + " not allowed by ACL");
  }
}

}  // namespace
}  // namespace tx
