// The git inspector on repositories made with the git tool, each answer
// checked against what git itself prints for the same repository.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "test_support/result_text.h"
#include "test_support/subprocess.h"
#include "test_support/temp_dir.h"
#include "git_test_support.h"
#include "viewers/git_library.h"
#include "viewers/git_repository.h"

// libgit2 1.5 does not free its regular-expression match data when a
// search finds nothing (about 20 KiB a time, in its configuration reader);
// that is the library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpcre2-8.so\n"; }

namespace tx::viewers {
namespace {

using git_test::lines_of;
using git_test::sh;

// The path handed in need not be a folder or the top of the repository: a file two folders down
// leads to the same root. A working copy's root ends in "/", while the root of a bare repository,
// or one read from HEAD alone, has none.
TEST(GitRepository, DetectionFindsWorkingCopiesAndReadsHead) {
  test::TempDir dir;
  const auto& d = dir.path();
  const auto root = d / "work";
  std::filesystem::create_directories(root / "src" / "deep");
  git_test::write(root / "src" / "deep" / "file.c", "x");
  sh(root, "git init -q; git add .; c 1700000000 first; git checkout -q -b feature/x");
  std::filesystem::create_directories(d / "empty");
  sh(d / "empty", "git init -q");
  std::filesystem::create_directories(d / "detached");
  sh(d / "detached", "git init -q; c 1700000000 one; git checkout -q --detach");
  // Seven digits of the id, because a detached HEAD is shown as "HEAD@" and that much of the
  // commit's hash.
  const std::string detached_id = sh(d / "detached", "git rev-parse HEAD").substr(0, 7);
  // With no working copy to name, the expected root is the folder that holds bare.git.
  sh(d, "git init -q --bare bare.git");
  std::filesystem::create_directories(d / "linked" / "sub");
  // Here ".git" is a text file pointing to store.git, and the root must still be the working
  // folder, not the place where the data lies.
  sh(d / "linked", "git init -q --separate-git-dir ../store.git; c 1700000000 one");
  // A ".git" folder libgit2 cannot open: HEAD alone, readable or not.
  git_test::write(d / "broken" / ".git" / "HEAD", "ref: refs/heads/trunk\n");
  // This ref lies outside refs/heads/, so the fallback that reads HEAD finds no branch and
  // detection has to fail with both errors in its text.
  git_test::write(d / "broken2" / ".git" / "HEAD", "ref: refs/remotes/origin/main\n");

  // Rows that expect "main" rely on the git run here starting new repositories on that branch.
  const struct {
    std::string path;
    GitRepositoryInfo info;
  } cases[] = {
      {(root / "src" / "deep" / "file.c").string(), {root.string() + "/", "feature/x", false}},
      {root.string(), {root.string() + "/", "feature/x", false}},
      {(d / "empty").string(), {(d / "empty").string() + "/", "main", false}},
      {(d / "detached").string(), {(d / "detached").string() + "/", "HEAD@" + detached_id, true}},
      {(d / "bare.git").string(), {d.string(), "main", false}},
      {(d / "linked" / "sub").string(), {(d / "linked").string() + "/", "main", false}},
      {(d / "broken" / "x").string(), {(d / "broken").string(), "trunk", false}},
  };
  // The ASSERT ends the test at the first failed detection, since the next line dereferences the
  // result; a mere mismatch lets the later rows run.
  for (const auto& c : cases) {
    const auto info = detect_git_repository(c.path);
    ASSERT_TRUE(info) << c.path << ": " << test::result_text(info);
    EXPECT_EQ(*info, c.info) << c.path;
  }

  // The parent of "empty" is the temporary folder itself, so this is a sibling of the repositories
  // above. Detection searches upwards, so the folder must have no repository above it either.
  const std::string outside = (d / "empty").parent_path().string() + "/nowhere";
  std::filesystem::create_directories(outside);
  const auto none = test::result_text(detect_git_repository(outside));
  // Only the start and the end are compared, as the text between them holds the temporary path,
  // which changes from run to run.
  EXPECT_TRUE(none.starts_with("Not a git repository: could not find repository ")) << none;
  EXPECT_TRUE(none.ends_with("'; class=Repository (6); code=NotFound (-3)")) << none;
  const auto broken = test::result_text(detect_git_repository((d / "broken2").string()));
  EXPECT_TRUE(broken.starts_with("Git opening error: ")) << broken;
  EXPECT_NE(broken.find(". Manual detection failed: Failed to read branch from .git/HEAD. Original error: "),
            std::string::npos)
      << broken;
  // The explicit length of 6 keeps the nul and the "x" after it; built from a plain C string the
  // path would stop at "/tmp" and the nul check would not be reached.
  EXPECT_EQ(test::result_text(detect_git_repository(std::string("/tmp\0x", 6))),
            "Not a git repository: data contained a nul byte that could not be represented as a string");
}

// Rules for HEAD read as plain text: blanks around it are dropped, a ref must lie under
// refs/heads/ with a name after it, and anything else must be at least seven hex digits.
// "1a2b3c4d5e6f" gives "HEAD@1a2b3c4", six digits give nothing, and letter case is kept.
TEST(GitRepository, HeadFileRule) {
  test::TempDir dir;
  const struct {
    std::string text;
    std::optional<std::string> branch;
    bool detached;
  } cases[] = {
      {"ref: refs/heads/main\n", "main", false},
      {"  ref: refs/heads/feature/x  ", "feature/x", false},
      {"ref: refs/heads/", std::nullopt, false},
      {"ref: refs/remotes/origin/main", std::nullopt, false},
      {"1a2b3c4d5e6f\n", "HEAD@1a2b3c4", true},
      {"ABCDEF0", "HEAD@ABCDEF0", true},
      {"1a2b3c", std::nullopt, false},
      {"1a2b3cz", std::nullopt, false},
  };
  for (const auto& c : cases) {
    git_test::write(dir.path() / "HEAD", c.text);
    const auto head = read_git_head_file(dir.path());
    // Comparing optionals catches both a missing branch and an unwanted one. In the rows that
    // expect none, the detached value is not looked at.
    EXPECT_EQ(head ? std::optional(head->branch) : std::nullopt, c.branch) << c.text;
    if (head) {
      EXPECT_EQ(head->detached, c.detached) << c.text;
    }
  }
  EXPECT_FALSE(read_git_head_file(dir.path() / "missing"));
}

// Builds one file for each kind of change, and a branch that has parted from its upstream, then
// compares the paths and counts with git's own. The kinds are checked only against the table
// written here.
TEST(GitRepository, StatusKindsMatchGitAndCountAgainstTheUpstream) {
  test::TempDir dir;
  const auto& d = dir.path();
  sh(d, "git init -q --bare origin.git; git clone -q origin.git work 2>/dev/null");
  const auto work = d / "work";
  for (const std::string name : {"kept.txt", "modified.txt", "deleted.txt", "staged.txt", "typed.txt"}) {
    git_test::write(work / name, name + "\n");
  }
  git_test::write(work / ".gitignore", "*.log\n");
  // The push comes before local1 and local2, so origin/main stays at base and main ends up two
  // commits ahead.
  sh(work, "git add .; c 1700000000 base; git push -q origin main 2>/dev/null; c 1700000100 local1; c 1700000200 local2;"
           "git branch -q --set-upstream-to=origin/main");
  // A second clone starts from base and pushes remote1, which gives the upstream one commit that
  // main lacks.
  sh(d, "git clone -q origin.git other 2>/dev/null; cd other; c 1700000300 remote1; git push -q origin main 2>/dev/null");
  // Without this fetch the local origin/main would still be at base, and the count behind would be
  // 0 instead of 1.
  sh(work, "git fetch -q origin");
  git_test::write(work / "modified.txt", "changed\n");
  std::filesystem::remove(work / "deleted.txt");
  git_test::write(work / "staged.txt", "staged\n");
  git_test::write(work / "new.txt", "new\n");
  git_test::write(work / "newdir" / "inner" / "a.txt", "a\n");
  git_test::write(work / "debug.log", "ignored\n");
  git_test::write(work / "added.txt", "added\n");
  std::filesystem::remove(work / "typed.txt");
  // A regular file replaced by a symbolic link is what git calls a type change; it is neither a
  // plain edit nor a deletion.
  std::filesystem::create_symlink("kept.txt", work / "typed.txt");
  sh(work, "git add staged.txt added.txt");

  const auto status = read_git_status(work.string());
  ASSERT_TRUE(status) << test::result_text(status);
  // The kinds do not follow git's words: files git calls untracked are Added, just like staged new
  // ones, and Untracked is what the type change gets. New folders are listed down to the file, and
  // the ignored debug.log is absent.
  const GitStatusFiles expected = {
      {"modified.txt", GitFileStatusKind::Modified}, {"deleted.txt", GitFileStatusKind::Deleted},
      {"staged.txt", GitFileStatusKind::Modified},   {"new.txt", GitFileStatusKind::Added},
      {"newdir/inner/a.txt", GitFileStatusKind::Added}, {"added.txt", GitFileStatusKind::Added},
      {"typed.txt", GitFileStatusKind::Untracked},
  };
  EXPECT_EQ(status->files, expected);
  std::set<std::string> git_paths, ours;
  // A porcelain line is two status letters, a space and the path, so " M modified.txt" cut at 3
  // leaves "modified.txt". -uall makes git list the files inside new folders rather than the
  // folder alone.
  for (const auto& line : lines_of(sh(work, "git status --porcelain=v1 -uall"))) git_paths.insert(line.substr(3));
  for (const auto& [path, kind] : status->files) ours.insert(path);
  EXPECT_EQ(ours, git_paths);
  // The left count is commits only on main, the right one commits only on origin/main, with a tab
  // between: ahead, then behind.
  const auto counts = lines_of(sh(work, "git rev-list --left-right --count main...origin/main")).at(0);
  EXPECT_EQ(fmt::format("{}\t{}", status->ahead, status->behind), counts);
  // Pins the real numbers, so that a setup that failed to part the branches could not pass with
  // zeros on both sides.
  EXPECT_EQ(counts, "2\t1");

  // Unlike detection, reading the status does not search upwards: a subfolder of a working copy is
  // refused. The prefix compared is 27 characters long.
  EXPECT_EQ(test::result_text(read_git_status((work / "newdir").string())).substr(0, 27), "Failed to open repository: ");
  EXPECT_EQ(test::result_text(read_git_status(work.string() + std::string(1, '\0'))),
            "Failed to open repository: data contained a nul byte that could not be represented as a string");
  std::filesystem::create_directories(d / "empty");
  sh(d / "empty", "git init -q");
  // A new repository has a HEAD that names a branch without commits, and the status reports that
  // as an error.
  EXPECT_EQ(test::result_text(read_git_status((d / "empty").string())), "No HEAD");
  sh(work, "git checkout -q --detach");
  const auto detached = read_git_status(work.string());
  ASSERT_TRUE(detached) << test::result_text(detached);
  // A detached HEAD has no branch and so no upstream to count against; both counts are 0 and the
  // call still succeeds.
  EXPECT_EQ(detached->ahead + detached->behind, 0u);
}

TEST(GitRepository, BranchesAreTheLocalOnesGitLists) {
  test::TempDir dir;
  const auto& d = dir.path();
  // The line breaks reach the shell as real ones inside single quotes, giving a message with a
  // body. The push also creates origin/main, a remote branch that must stay out of the list.
  sh(d, "git init -q --bare origin.git; git clone -q origin.git work 2>/dev/null; cd work;"
        "c 1700000000 'base message\n\nbody'; git push -q origin main 2>/dev/null; git checkout -q -b topic; c 1700000100 topic;"
        "git checkout -q main");
  const auto work = d / "work";
  const auto branches = list_git_branches(work.string());
  ASSERT_TRUE(branches) << test::result_text(branches);
  std::set<std::string> names;
  for (const auto& b : *branches) {
    names.insert(b.name);
    EXPECT_FALSE(b.is_remote);
    EXPECT_EQ(b.is_current, b.name == "main");
    // The clone ties main to origin/main, while topic is started from a local branch, which by
    // git's default sets no upstream.
    EXPECT_EQ(b.upstream, b.name == "main" ? std::optional<std::string>("origin/main") : std::nullopt);
    // Whole and untrimmed, as stored.
    EXPECT_EQ(b.last_commit_message, b.name == "main" ? "base message\n\nbody\n" : "topic\n") << b.name;
  }
  std::set<std::string> git_names;
  // Both sides are gathered into sets, so the order of the list is not tested.
  for (const auto& line : lines_of(sh(work, "git for-each-ref --format='%(refname:short)' refs/heads"))) {
    git_names.insert(line);
  }
  EXPECT_EQ(names, git_names);
  EXPECT_EQ(names, (std::set<std::string>{"main", "topic"}));
}

TEST(GitRepository, HistoryFollowsGitDateOrderOverBranchesAndHead) {
  test::TempDir dir;
  const auto& d = dir.path();
  // The dates make side1 (200) newer than main1 (100), though it is only the merge's second
  // parent, so date order differs from following first parents. The last commit is made on a
  // detached HEAD and belongs to no branch, so it is found only if the walk also starts from HEAD.
  sh(d, "git init -q; c 1700000000 root; git checkout -q -b side; c 1700000200 side1;"
        "git checkout -q main; c 1700000100 'main1\n\n';"
        "GIT_COMMITTER_DATE='1700000300 +0000' git merge -q --no-ff side -m merge; c 1700000400 last;"
        "git checkout -q --detach; c 1700000500 '  detached  '");
  const auto history = read_git_history(d.string(), 100);
  ASSERT_TRUE(history) << test::result_text(history);
  const auto expected = lines_of(sh(d, "git log --date-order --branches HEAD --format='%H|%h|%an|%ae|%ct|%P'"));
  std::vector<std::string> ours;
  for (const auto& c : *history) {
    std::string parents;
    // Joins the parents with single spaces to match %P; a root commit gives an empty string.
    for (const auto& p : c.parents) parents += (parents.empty() ? "" : " ") + p;
    ours.push_back(fmt::format("{}|{}|{}|{}|{}|{}", c.hash, c.short_hash, c.author, c.email, c.timestamp, parents));
  }
  EXPECT_EQ(ours, expected);
  std::vector<std::string> messages;
  for (const auto& c : *history) messages.push_back(c.message);
  // History messages are trimmed at both ends, so "  detached  " comes back bare, whereas the
  // branch list keeps its messages as stored.
  EXPECT_EQ(messages, (std::vector<std::string>{"detached", "last", "merge", "side1", "main1", "root"}));
  EXPECT_EQ(history->at(2).parents.size(), 2u);
  EXPECT_TRUE(history->back().parents.empty());

  // The limit is a plain maximum, and 0 means no commits rather than no limit.
  EXPECT_EQ(read_git_history(d.string(), 0)->size(), 0u);
  EXPECT_EQ(read_git_history(d.string(), 2)->size(), 2u);
  std::filesystem::create_directories(d / "empty");
  sh(d / "empty", "git init -q");
  // A repository without commits has an empty history, not an error, unlike its status.
  const auto none = read_git_history((d / "empty").string(), 10);
  ASSERT_TRUE(none) << test::result_text(none);
  EXPECT_TRUE(none->empty());
}

// The patch the lines print, as `git diff` writes it.
std::string rebuilt_patch(const std::vector<GitDiffLine>& lines) {
  std::string patch;
  for (const auto& line : lines) {
    // Meta lines already hold their full text. The end-of-file marker may be typed add or del, so
    // it is known by its content: its leading line break ends the previous line, which has none of
    // its own, and a sign in front would spoil the patch.
    if (line.line_type == "meta" || line.content.starts_with("\n\\ No newline")) {
      patch += line.content;
    } else {
      patch += (line.line_type == "add" ? "+" : line.line_type == "del" ? "-" : " ") + line.content;
    }
  }
  return patch;
}

TEST(GitRepository, DiffLinesRebuildGitsPatch) {
  test::TempDir dir;
  const auto& d = dir.path();
  std::string lines;
  for (int i = 1; i <= 20; ++i) lines += "line " + std::to_string(i) + "\n";
  git_test::write(d / "src" / "main.c", lines);
  git_test::write(d / "ends.txt", "a\nb\n");
  git_test::write(d / "gains.txt", "a\nb");
  git_test::write(d / "neither.txt", "a\nb");
  git_test::write(d / "staged.txt", "s\n");
  git_test::write(d / "same.txt", "same\n");
  sh(d, "git init -q; git add .; c 1700000000 base");
  std::string changed = lines;
  // The search text includes its line end and is 8 characters long, so exactly one whole line is
  // replaced.
  changed.replace(changed.find("line 10\n"), 8, "line ten\n");
  git_test::write(d / "src" / "main.c", changed);
  git_test::write(d / "ends.txt", "a\nc");      // lost its final line end
  git_test::write(d / "gains.txt", "a\nc\n");   // gained one
  git_test::write(d / "neither.txt", "c\nb");   // neither version has one: the last line is context
  git_test::write(d / "staged.txt", "t\n");
  git_test::write(d / "untracked.txt", "u\n");
  // Once staged, the file equals the index. The diff compares the index with the working folder,
  // as plain `git diff` does, so it must come out empty.
  sh(d, "git add staged.txt");

  for (const std::string file : {"src/main.c", "ends.txt", "gains.txt", "neither.txt"}) {
    const auto diff = read_git_diff(d.string(), file);
    ASSERT_TRUE(diff) << file << ": " << test::result_text(diff);
    EXPECT_EQ(rebuilt_patch(*diff), sh(d, "git diff -- " + file)) << file;
  }
  // A path written with backslashes must find the same file as one with slashes.
  const auto main_c = *read_git_diff(d.string(), "src\\main.c");
  ASSERT_EQ(main_c.size(), 10u);  // headers, 3 context, del, add, 3 context
  EXPECT_EQ(main_c[0].line_type, "meta");
  EXPECT_EQ(main_c[0].old_lineno, std::nullopt);
  EXPECT_EQ(main_c[1].line_type, "meta");
  EXPECT_EQ(main_c[1].content, "@@ -7,7 +7,7 @@ line 6\n");
  EXPECT_EQ(main_c[5], (GitDiffLine{"line 10\n", "del", 10, std::nullopt}));
  EXPECT_EQ(main_c[6], (GitDiffLine{"line ten\n", "add", std::nullopt, 10}));
  EXPECT_EQ(main_c[2], (GitDiffLine{"line 7\n", "context", 7, 7}));

  // The type of every end-of-file marker line, in order.
  const auto eof_types = [&](const std::string& file) {
    std::string types;
    const auto diff = read_git_diff(d.string(), file);
    for (const auto& line : *diff) {
      // Types are joined with commas, so a second marker in the same file would show up as a
      // mismatch.
      if (line.content.starts_with("\n\\ No newline")) types += (types.empty() ? "" : ",") + line.line_type;
    }
    return types;
  };
  EXPECT_EQ(eof_types("ends.txt"), "del");
  EXPECT_EQ(eof_types("gains.txt"), "add");
  EXPECT_EQ(eof_types("neither.txt"), "meta");
  for (const std::string quiet : {"staged.txt", "same.txt", "untracked.txt"}) {
    EXPECT_TRUE(read_git_diff(d.string(), quiet)->empty()) << quiet;
  }
  // The nul is in the file name, not the repository path, so the error comes from making the diff.
  EXPECT_EQ(test::result_text(read_git_diff(d.string(), std::string("a\0b", 3))),
            "Failed to create diff: data contained a nul byte that could not be represented as a string");
}

// Feeds the collector directly with libgit2's origin characters, including ones the diffs above do
// not produce. A line number of -1 becomes no number while 0 is kept, an unknown origin counts as
// context, and a byte that is not valid UTF-8 turns into U+FFFD.
TEST(GitRepository, DiffLineCollection) {
  std::vector<GitDiffLine> lines;
  const struct {
    char origin;
    int old_lineno, new_lineno;
    std::string content;
    GitDiffLine line;
  } cases[] = {
      {'+', -1, 3, "added\n", {"added\n", "add", std::nullopt, 3}},
      {'-', 4, -1, "gone\n", {"gone\n", "del", 4, std::nullopt}},
      {' ', 5, 6, "same\n", {"same\n", "context", 5, 6}},
      {'>', -1, -1, "x", {"x", "add", std::nullopt, std::nullopt}},
      {'<', 0, 0, "", {"", "del", 0, 0}},
      {'=', -1, -1, "m", {"m", "meta", std::nullopt, std::nullopt}},
      {'F', -1, -1, "f", {"f", "meta", std::nullopt, std::nullopt}},
      {'H', -1, -1, "h", {"h", "meta", std::nullopt, std::nullopt}},
      {'B', -1, -1, "b", {"b", "meta", std::nullopt, std::nullopt}},
      {'?', 1, 1, "caf\xe9 ok", {"caf\uFFFD ok", "context", 1, 1}},  // Latin-1 bytes
  };
  // Each call appends one line to the same vector and returns true.
  for (const auto& c : cases) EXPECT_TRUE(collect_git_diff_line(lines, c.origin, c.old_lineno, c.new_lineno, c.content));
  // Must stop the test on a mismatch, because the loop below uses one index for both arrays.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].line) << cases[i].origin;
}

TEST(GitRepository, CommitDetailsMatchGitDiffTree) {
  test::TempDir dir;
  const auto& d = dir.path();
  git_test::write(d / "a.txt", "a\n");
  git_test::write(d / "dir" / "b.txt", "b\n");
  git_test::write(d / "old.txt", "old content that stays the same\n");
  // The renamed file keeps its content, so rename detection would pair the two names. The two tags
  // differ: v1 is an object of its own, light points straight at the commit.
  sh(d, "git init -q; git add .; c 1700000000 root; git mv old.txt new.txt; echo more >> a.txt; git add .;"
        "c 1700000100 'second\n'; git tag -a v1 -m tag; git tag light");
  const auto head = lines_of(sh(d, "git rev-parse HEAD HEAD~1"));

  const auto to_lines = [](const CommitDetails& details) {
    std::vector<std::string> lines;
    for (const auto& f : details.files) lines.push_back(f.status + "\t" + f.path);
    return lines;
  };
  const auto second = read_commit_details(d.string(), head[0].substr(0, 9));
  ASSERT_TRUE(second) << test::result_text(second);
  // The hash is the revision as the caller wrote it, not the full id: nine digits stay nine, and
  // "HEAD~1" below comes back as it is. The parents are full ids.
  EXPECT_EQ(second->info.hash, head[0].substr(0, 9));
  EXPECT_EQ(second->info.short_hash, head[0].substr(0, 7));
  EXPECT_EQ(second->info.message, "second");
  EXPECT_EQ(second->info.parents, std::vector<std::string>{head[1]});
  // Given a single commit, diff-tree prints its id first, and tail drops that line.
  EXPECT_EQ(to_lines(*second), lines_of(sh(d, "git diff-tree --no-renames -r --name-status HEAD | tail -n +2")));
  EXPECT_EQ(to_lines(*second), (std::vector<std::string>{"M\ta.txt", "A\tnew.txt", "D\told.txt"}));

  const auto root = read_commit_details(d.string(), "HEAD~1");
  ASSERT_TRUE(root) << test::result_text(root);
  EXPECT_EQ(root->info.hash, "HEAD~1");
  // Without --root, git prints no files for a commit that has no parent; here its files must all
  // appear as added.
  EXPECT_EQ(to_lines(*root), lines_of(sh(d, "git diff-tree --root --no-renames -r --name-status HEAD~1 | tail -n +2")));
  EXPECT_TRUE(read_commit_details(d.string(), "light"));

  // An annotated tag is not followed to its commit, while the lightweight one above is accepted.
  EXPECT_EQ(test::result_text(read_commit_details(d.string(), "v1")), "Object is not a commit");
  const auto missing = test::result_text(read_commit_details(d.string(), "no-such-rev"));
  EXPECT_TRUE(missing.starts_with("Commit not found: ")) << missing;
  EXPECT_TRUE(missing.ends_with("; code=NotFound (-3)")) << missing;
}

// Loads into a table of its own under a file name that must not exist on the machine, and expects
// the error to carry that name.
TEST(GitRepository, ALibraryThatCannotLoadIsNamed) {
  GitLibrary table;
  const auto loaded = load_git_library(table, "libgit2-not-installed.so.0");
  const auto text = test::result_text(loaded);
  EXPECT_TRUE(text.starts_with("Git inspection is not available: ")) << text;
  EXPECT_NE(text.find("libgit2-not-installed.so.0"), std::string::npos) << text;
}

}  // namespace
}  // namespace tx::viewers
