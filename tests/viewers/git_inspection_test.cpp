// The git commands through the inspection helper: replies on good
// repositories as the bodies give them, damaged repositories that crash,
// hang or inflate libgit2 answered with the command's text while the host
// keeps serving, and a helper that can change no file.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <csignal>
#include <thread>
#include <map>

#include "git_test_support.h"
#include "test_support/app_fixture.h"
#include "test_support/subprocess.h"
#include "test_support/temp_dir.h"
#include "viewers/git_helper_confinement.h"
#include "viewers/git_inspector.h"
#include "viewers/git_repository.h"

namespace tx::viewers {
namespace {

namespace stdfs = std::filesystem;
using git_test::sh;
using std::chrono::milliseconds;

struct GitCall {
  std::string command;
  json::Value args;
};

// Every git command on one repository, each file argument naming "a.txt".
std::vector<GitCall> every_git_command(const std::string& root) {
  return {
      {"detect_git_repository", {{"path", root}}},
      {"get_git_status", {{"repoPath", root}}},
      {"get_git_branches", {{"repoPath", root}}},
      {"get_git_history", {{"repoPath", root}, {"limit", 10}}},
      {"get_git_diff", {{"repoPath", root}, {"filePath", "a.txt"}}},
      {"get_commit_details", {{"repoPath", root}, {"commitHash", "HEAD"}}},
  };
}

// The failure texts each command may answer, by their fixed beginnings.
const std::map<std::string, std::vector<std::string>>& failure_texts() {
  static const std::map<std::string, std::vector<std::string>> texts = {
      {"detect_git_repository",
       {"Not a git repository: ", "Git opening error: ", "Invalid repository path", "Path contains invalid UTF-8",
        "Failed to get HEAD: "}},
      {"get_git_status",
       {"Failed to open repository: ", "Failed to get status: ", "No HEAD", "Invalid branch name",
        "Failed to find branch: ", "No target", "No upstream target", "Failed to get ahead/behind: "}},
      {"get_git_branches",
       {"Failed to open repository: ", "Failed to get branches: ", "Failed to read branch: ", "Invalid branch name: "}},
      {"get_git_history",
       {"Failed to open repository: ", "Failed to create revwalk: ", "Failed to set sort: ", "Failed to get OID: ",
        "Failed to find commit: "}},
      {"get_git_diff", {"Failed to open repository: ", "Failed to create diff: ", "Failed to print diff: "}},
      {"get_commit_details",
       {"Failed to open repository: ", "Commit not found: ", "Object is not a commit", "Failed to get tree: ",
        "Failed to get parent tree: ", "Failed to create diff: ", "Failed to iterate diff: "}},
  };
  return texts;
}

bool is_failure_text_of(const std::string& command, const std::string& reply) {
  if (!reply.starts_with("err ")) return false;
  for (const auto& text : failure_texts().at(command)) {
    if (reply.substr(4).starts_with(text)) return true;
  }
  return false;
}

// The most memory this process has held since the mark was reset.
std::uint64_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
void reset_peak_resident_bytes() { std::ofstream("/proc/self/clear_refs") << "5"; }

class GitInspection : public ::testing::Test {
 protected:
  void use_helper(const stdfs::path& helper, GitInspectionLimits limits) {
    fixture_.app().states().try_manage<GitInspector>(helper, limits);
  }
  stdfs::path installed_helper() const { return test::bin_dir() / "tarvex-git-inspect"; }

  // A fake helper: a shell script with `body`.
  stdfs::path script(const std::string& name, const std::string& body) {
    const auto path = dir_.path() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    stdfs::permissions(path, stdfs::perms::owner_all);
    return path;
  }

  // Starts every call at once and collects the replies, each within
  // `limit`; the calls are asynchronous, so this thread stays free.
  std::vector<std::string> run_together(const std::vector<GitCall>& calls, milliseconds limit,
                                        const std::function<void()>& meanwhile = {}) {
    std::vector<std::unique_ptr<test::ReplyLog>> logs;
    for (const auto& call : calls) {
      logs.push_back(std::make_unique<test::ReplyLog>());
      app::invoke_command(fixture_.app(), fixture_.call(call.command, call.args, *logs.back()));
    }
    if (meanwhile) meanwhile();
    std::vector<std::string> replies;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const auto outcomes = logs[i]->wait_for(1, limit);
      replies.push_back(outcomes.size() == 1 ? test::describe(outcomes.front())
                                             : "no reply to " + calls[i].command + " within the limit");
    }
    return replies;
  }

  test::TempDir dir_;
  test::AppFixture fixture_;
};

TEST_F(GitInspection, GoodRepositoriesAnswerAsTheBodiesDo) {
  use_helper(installed_helper(), {});
  const auto root = dir_.path() / "repo";
  git_test::write(root / "a.txt", "one\ntwo\n");
  git_test::write(root / "sub" / "b.txt", "b\n");
  sh(root, "git init -q; git add .; c 1700000000 'first\n\nbody'; git checkout -q -b topic; echo three >> a.txt;"
           "git add a.txt; c 1700000100 second; echo four >> a.txt; echo new > new.txt");
  const std::string r = root.string();
  const std::string expected[] = {
      "ok " + json::to_text(*detect_git_repository(r + "/sub")),
      "ok " + json::to_text(*read_git_status(r)),
      "ok " + json::to_text(*list_git_branches(r)),
      "ok " + json::to_text(*read_git_history(r, 10)),
      "ok " + json::to_text(*read_git_diff(r, "a.txt")),
      "ok " + json::to_text(*read_commit_details(r, "HEAD~1")),
      "err " + read_git_status(r + "/sub").error().text(),
      "err " + detect_git_repository(std::string("/tmp\0x", 6)).error().text(),
      "err " + read_git_diff(r, std::string("a\0b", 3)).error().text(),
      "err " + read_commit_details(r, "nothing").error().text(),
  };
  const std::vector<GitCall> calls = {
      {"detect_git_repository", {{"path", r + "/sub"}}},
      {"get_git_status", {{"repoPath", r}}},
      {"get_git_branches", {{"repoPath", r}}},
      {"get_git_history", {{"repoPath", r}, {"limit", 10}}},
      {"get_git_diff", {{"repoPath", r}, {"filePath", "a.txt"}}},
      {"get_commit_details", {{"repoPath", r}, {"commitHash", "HEAD~1"}}},
      {"get_git_status", {{"repoPath", r + "/sub"}}},
      {"detect_git_repository", {{"path", std::string("/tmp\0x", 6)}}},
      {"get_git_diff", {{"repoPath", r}, {"filePath", std::string("a\0b", 3)}}},
      {"get_commit_details", {{"repoPath", r}, {"commitHash", "nothing"}}},
  };
  const auto replies = run_together(calls, test::wait_deadline());
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(replies[i], expected[i]) << calls[i].command;
  // The helper read nothing it was not asked to and changed nothing.
  EXPECT_EQ(sh(root, "git status --porcelain=v1"), " M a.txt\n?? new.txt\n");
}

// The damaged repositories: each breaks libgit2 1.5 in one of the ways it
// took the host down (a heap overrun, an endless loop, an allocation of the
// size an object claims, an open that waits for ever).
struct DamagedRepository {
  std::string name;
  std::string script;            // run in the new repository after its first commit
  std::string command_it_breaks;  // whose reply must be that command's failure
  std::string reply_begins = {};  // and begin so, where the library has a text of its own
};

const DamagedRepository kDamaged[] = {
    {"tree with a bad size",
     "t=.git/objects/$(git rev-parse HEAD^{tree} | sed 's|^..|&/|'); chmod u+w $t;"
     "python3 -c 'import sys, zlib; p = sys.argv[1]; body = zlib.decompress(open(p, \"rb\").read()).split(b\"\\0\", 1)[1];"
     " open(p, \"wb\").write(zlib.compress(b\"tree 2x\" + str(len(body)).encode() + b\"\\0\" + body))' $t",
     "get_git_status"},
    {"commit cut to 2 bytes",
     "f=.git/objects/$(git rev-parse HEAD | sed 's|^..|&/|'); chmod u+w $f; head -c 2 $f > $f.cut; mv -f $f.cut $f",
     "get_commit_details"},
    {"vertical tab in .gitignore", "printf '\\v\\n' > .gitignore; printf 'x\\v\\n' >> .git/info/exclude",
     "get_git_status"},
    {"blob claiming 99,999,999,999 bytes",
     "oid=$(python3 -c 'import hashlib, os, zlib; d = b\"blob 99999999999\\0\" + b\"lying blob\\n\";"
     " i = hashlib.sha1(d).hexdigest(); os.makedirs(\".git/objects/\" + i[:2], exist_ok=True);"
     " open(\".git/objects/\" + i[:2] + \"/\" + i[2:], \"wb\").write(zlib.compress(d)); print(i)');"
     " git update-index --cacheinfo 100644,$oid,a.txt; c 1700000100 lie;"
     // Declared text, so that its size does not mark it binary unread.
     " echo 'a.txt diff' > .gitattributes",
     "get_git_diff"},
    // Read by hand without waiting on it: the text of a HEAD that cannot
    // be read, not the time limit's.
    {"HEAD that is a FIFO", "rm .git/HEAD; mkfifo .git/HEAD", "detect_git_repository", "err Git opening error: "},
};

TEST_F(GitInspection, DamagedRepositoriesAreAnsweredWithTheirTextsWhileTheHostServes) {
  constexpr milliseconds kLimit{3000};
  use_helper(installed_helper(), {.time_limit = kLimit});
  const auto listed = dir_.path() / "listed";
  stdfs::create_directories(listed);
  int index = 0;
  for (const auto& damaged : kDamaged) {
    SCOPED_TRACE(damaged.name);
    const auto root = dir_.path() / ("repo" + std::to_string(++index));
    git_test::write(root / "a.txt", "one\n");
    sh(root, "git init -q; git add .; c 1700000000 first; " + damaged.script);
    git_test::write(root / "a.txt", "one\nchanged\n");

    reset_peak_resident_bytes();
    const std::uint64_t peak_before = peak_resident_bytes();
    const auto started = std::chrono::steady_clock::now();
    std::string listing;
    const auto calls = every_git_command(root.string());
    // The slack covers starting helpers under the sanitizers on a loaded
    // machine; a helper past the limit is killed, never waited for.
    const auto replies = run_together(calls, kLimit + test::wait_deadline(), [&] {
      listing = fixture_.run("read_directory", {{"path", listed.string()}});
    });
    EXPECT_EQ(listing, "ok []") << "read_directory while git calls ran";
    EXPECT_LT(std::chrono::steady_clock::now() - started, kLimit + test::wait_deadline());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const auto& command = calls[i].command;
      if (command == damaged.command_it_breaks) {
        EXPECT_TRUE(is_failure_text_of(command, replies[i])) << command << ": " << replies[i];
        EXPECT_TRUE(replies[i].starts_with(damaged.reply_begins)) << command << ": " << replies[i];
      } else {
        EXPECT_TRUE(replies[i].starts_with("ok ") || is_failure_text_of(command, replies[i]))
            << command << ": " << replies[i];
      }
    }
    EXPECT_LT(peak_resident_bytes(), peak_before + (std::uint64_t{200} << 20)) << "the host's memory";
  }
}

TEST_F(GitInspection, TheMemoryBudgetRefusesWhatABlobClaims) {
  const auto root = dir_.path() / "repo";
  git_test::write(root / "a.txt", "one\n");
  // 200,000,000 bytes claimed: below the size at which a diff calls a file
  // binary unread, above the budget.
  sh(root, "git init -q; git add .; c 1700000000 first;"
           "oid=$(python3 -c 'import hashlib, os, zlib; d = b\"blob 200000000\\0\" + b\"lying blob\\n\";"
           " i = hashlib.sha1(d).hexdigest(); os.makedirs(\".git/objects/\" + i[:2], exist_ok=True);"
           " open(\".git/objects/\" + i[:2] + \"/\" + i[2:], \"wb\").write(zlib.compress(d)); print(i)');"
           "git update-index --cacheinfo 100644,$oid,a.txt");
  const json::Value args = {{"repoPath", root.string()}, {"filePath", "a.txt"}};
  use_helper(installed_helper(), {.memory_budget = std::uint64_t{64} << 20});
  const auto refused = fixture_.run("get_git_diff", args);
  EXPECT_TRUE(is_failure_text_of("get_git_diff", refused)) << refused;
  const bool out_of_memory = refused.find("could not be read") != std::string::npos ||
                             refused.find("class=NoMemory") != std::string::npos;
  EXPECT_TRUE(out_of_memory) << refused;

  // With room, libgit2 reads the whole blob and finds it is not what its
  // name says.
  test::AppFixture roomy;
  roomy.app().states().manage<GitInspector>(installed_helper(), GitInspectionLimits{});
  const auto answered = roomy.run("get_git_diff", args);
  EXPECT_TRUE(answered.starts_with("err Failed to print diff: ") && answered.ends_with("code=HashsumMismatch (-33)"))
      << answered;
}

TEST_F(GitInspection, AHelperThatDiesHangsFloodsOrMumblesIsAnsweredWithTheCommandsText) {
  const struct {
    std::string body;
    std::string command;
    std::string reply;
  } cases[] = {
      {"kill -SEGV $$", "get_git_status", "Failed to get status: the repository could not be read: its inspection ended abnormally"},
      {"exit 3", "get_git_branches", "Failed to get branches: the repository could not be read: its inspection ended abnormally"},
      {"exec sleep 60", "get_git_history", "Failed to find commit: the repository could not be read: its inspection took too long and was stopped"},
      {"exec yes", "get_git_diff", "Failed to create diff: the repository could not be read: its inspection answered too much"},
      {"echo '{\"value\":[1]}'", "get_commit_details", "Commit not found: the repository could not be read: its inspection gave no answer"},
      {"echo '{}'", "detect_git_repository", "Not a git repository: the repository could not be read: its inspection gave no answer"},
      {"cat >/dev/null; echo '{\"error\":\"No HEAD\"}'", "get_git_status", "No HEAD"},
  };
  int index = 0;
  for (const auto& c : cases) {
    test::AppFixture fixture;
    fixture.app().states().manage<GitInspector>(
        script("helper" + std::to_string(++index), c.body),
        GitInspectionLimits{.time_limit = milliseconds(500), .answer_limit = 1 << 20});
    const auto args = c.command == "detect_git_repository" ? json::Value{{"path", "/x"}}
                                                           : json::Value{{"repoPath", "/x"}, {"limit", 1},
                                                                         {"filePath", "a"}, {"commitHash", "HEAD"}};
    EXPECT_EQ(fixture.run(c.command, args), "err " + c.reply) << c.body;
  }
  test::AppFixture fixture;
  fixture.app().states().manage<GitInspector>(dir_.path() / "missing", GitInspectionLimits{});
  const auto missing = fixture.run("get_git_status", {{"repoPath", "/x"}});
  EXPECT_TRUE(missing.starts_with("err Git inspection is not available: ")) << missing;
}

// Each step of the child: 0 when the call did what it should.
int confined_child(const stdfs::path& folder) {
  if (!forbid_file_system_changes()) return 1;
  const std::string existing = (folder / "existing").string();
  const std::string fresh = (folder / "fresh").string();
  const auto refused = [](int result) { return result < 0 && errno == EPERM; };
  const std::array<bool, 12> steps = {
      refused(::open(fresh.c_str(), O_WRONLY | O_CREAT, 0600)),
      refused(::open(existing.c_str(), O_RDWR)),
      refused(::open(existing.c_str(), O_RDONLY | O_TRUNC)),
      refused(::mkdir(fresh.c_str(), 0700)),
      refused(::unlink(existing.c_str())),
      refused(::rename(existing.c_str(), fresh.c_str())),
      refused(::chmod(existing.c_str(), 0777)),
      refused(::truncate(existing.c_str(), 0)),
      refused(::symlink(existing.c_str(), fresh.c_str())),
      refused(::link(existing.c_str(), fresh.c_str())),
      refused(::execl("/bin/false", "false", nullptr)),
      [&] {
        const int fd = ::open(existing.c_str(), O_RDONLY);
        char byte = 0;
        const bool read_one = fd >= 0 && ::read(fd, &byte, 1) == 1 && byte == 'x';
        if (fd >= 0) ::close(fd);
        return read_one;
      }(),
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (!steps[i]) return static_cast<int>(10 + i);
  }
  return 0;
}

TEST(GitHelperConfinement, TheHelperReadsButChangesNothing) {
  test::TempDir dir;
  git_test::write(dir.path() / "existing", "x");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(confined_child(dir.path()));
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + test::wait_deadline();
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      FAIL() << "waited for the confined child to end, which never came";
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 + the index of the step that was not refused";
  EXPECT_TRUE(stdfs::exists(dir.path() / "existing"));
  EXPECT_FALSE(stdfs::exists(dir.path() / "fresh"));
}

}  // namespace
}  // namespace tx::viewers
