#include "context/script_folders.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "json/json.h"
#include "test_support/app_fixture.h"
#include "test_support/environment_override.h"
#include "test_support/files.h"
#include "test_support/result_text.h"
#include "test_support/temp_dir.h"
#include "test_support/wait_deadline.h"

namespace tx::context {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& path, std::string_view bytes = "") {
  fs::create_directories(path.parent_path());
  test::write_file(path, bytes);
}

// Flattens each script to one line of folder, relative path and extension, so that a single
// comparison covers the content and the order of a scan.
std::vector<std::string> listed(const std::vector<ScriptFile>& scripts) {
  std::vector<std::string> out;
  for (const auto& s : scripts) out.push_back(s.source_folder + " | " + s.relative_path + " | " + s.extension);
  return out;
}

TEST(ScriptFolders, ListsScriptsOfEveryRootSortedInLowerCase) {
  test::TempDir temp;
  const fs::path b = temp.path() / "B";
  const fs::path a = temp.path() / "a";
  touch(b / "Run.PS1", "12345");
  touch(b / "x" / "y" / "deep.sh");
  // This file and the two after the next are absent from the expected list or differ in extension
  // only: here the last extension, txt, decides and not the sh before it.
  touch(b / "notes.sh.txt");
  // A name that is only a leading dot and letters has no extension by the rules of
  // std::filesystem, so it does not count as a script.
  touch(b / ".ps1");
  touch(b / "noext");
  touch(b / "build.Cmd");
  touch(a / "z.bat");
  touch(a / "Y.sh");
  // The link has a script's extension but its target does not exist, and the scan leaves it out.
  fs::create_symlink("missing.sh", b / "dangling.sh");
  // Besides the two real folders there is a missing one and a plain file, which add nothing, and
  // the second folder again with a trailing slash, which counts as a root of its own and lists its
  // scripts again.
  const std::vector<std::string> roots = {b.string(), a.string(), (temp.path() / "none").string(),
                                          (a / "z.bat").string(), a.string() + "/"};
  const auto scripts = scan_script_folders(roots);
  // The order ignores case and the order of the roots: "a" comes before "B" and "build.Cmd" before
  // "Run.PS1", while a byte comparison would put the capitals first. Folder and path keep their
  // spelling; only the extension is lowered.
  EXPECT_EQ(listed(scripts), (std::vector<std::string>{
                                 a.string() + " | Y.sh | sh",
                                 a.string() + " | z.bat | bat",
                                 a.string() + "/ | Y.sh | sh",
                                 a.string() + "/ | z.bat | bat",
                                 b.string() + " | build.Cmd | cmd",
                                 b.string() + " | Run.PS1 | ps1",
                                 b.string() + " | x/y/deep.sh | sh",
                             }));
  const auto& run = scripts[5];
  EXPECT_EQ(run.name, "Run.PS1");
  EXPECT_EQ(run.path, (b / "Run.PS1").string());
  EXPECT_EQ(run.size, 5u);
  EXPECT_EQ(scripts[6].path, (b / "x" / "y" / "deep.sh").string());
  // The root ends in a slash here, and the joined path must still have just one.
  EXPECT_EQ(scripts[2].path, a.string() + "/Y.sh");
}

TEST(ScriptFolders, TimesBefore1970AreZero) {
  test::TempDir temp;
  touch(temp.path() / "old.sh");
  touch(temp.path() / "new.sh");
  // One day before the epoch, so the seconds are negative and the scan has to report 0 for them.
  const timeval old_times[2] = {{-86400, 0}, {-86400, 0}};
  ASSERT_EQ(::utimes((temp.path() / "old.sh").c_str(), old_times), 0);
  const timeval new_times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  ASSERT_EQ(::utimes((temp.path() / "new.sh").c_str(), new_times), 0);
  const std::vector<std::string> roots = {temp.path().string()};
  const auto scripts = scan_script_folders(roots);
  ASSERT_EQ(scripts.size(), 2u);
  // "new.sh" sorts before "old.sh", so index 0 is the file with the later time.
  EXPECT_EQ(scripts[0].modified, 1'700'000'000u);
  EXPECT_EQ(scripts[1].modified, 0u);
}

TEST(ScriptFolders, ALinkBackUpTheTreeIsNotWalkedAgain) {
  test::TempDir temp;
  const fs::path root = temp.path() / "root";
  touch(root / "top.sh");
  touch(root / "sub" / "inner.sh");
  fs::create_directory_symlink("..", root / "sub" / "up");       // back to the root
  fs::create_directory_symlink("../sub", root / "sub" / "self");  // back to its own folder
  fs::create_directory_symlink("sub", root / "side");            // a second way in, no cycle
  const std::vector<std::string> roots = {root.string()};
  // inner.sh is listed once for each path that leads to it, through sub and through side. Nothing
  // appears below up or self, whichever way their folder was entered.
  EXPECT_EQ(listed(scan_script_folders(roots)),
            (std::vector<std::string>{root.string() + " | side/inner.sh | sh",
                                      root.string() + " | sub/inner.sh | sh",
                                      root.string() + " | top.sh | sh"}));
}

// Refuses to open one folder, as a user without rights would find it (the
// tests run as root, who may read every folder).
class UnlistableFolder final : public platform::ItemFileSystem {
 public:
  explicit UnlistableFolder(std::string path) : path_(std::move(path)) {}
  int open_directory(int dir_fd, const char* path, platform::FileHandle& out) const override {
    // The refusal is returned as an errno value, not thrown. The comparison is on the exact text,
    // so it only takes effect when the scan passes the folder's full path; otherwise hidden.sh
    // would be listed and the test would fail.
    if (path_ == path) return EACCES;
    return ItemFileSystem::open_directory(dir_fd, path, out);
  }

 private:
  std::string path_;
};

TEST(ScriptFolders, AFolderThatCannotBeListedIsPassedOver) {
  test::TempDir temp;
  touch(temp.path() / "locked" / "hidden.sh");
  touch(temp.path() / "open" / "seen.sh");
  const std::vector<std::string> roots = {temp.path().string()};
  const UnlistableFolder fs((temp.path() / "locked").string());
  EXPECT_EQ(listed(scan_script_folders(roots, fs)),
            (std::vector<std::string>{temp.path().string() + " | open/seen.sh | sh"}));
}

// A stand-in terminal: writes its folder and each argument, one per line, to
// a file, after a pause the test holds it in.
class StandInTerminal {
 public:
  explicit StandInTerminal(const fs::path& folder)
      : script_(folder / "terminal"), record_(folder / "record"), release_(folder / "release") {
    // The script polls for the release file, then gathers its output in a .part file and renames
    // it, so the record never exists half written. The brackets make an empty argument visible as
    // []. The paths stand in single quotes, so the folder's own path must not contain one.
    test::write_file(script_, "#!/bin/sh\n"
                              "while [ ! -e '" + release_.string() + "' ]; do sleep 0.05; done\n"
                              "{ pwd; for a in \"$@\"; do printf '%s\\n' \"[$a]\"; done; } > '" +
                                  record_.string() + ".part'\n"
                              "mv '" + record_.string() + ".part' '" + record_.string() + "'\n");
    fs::permissions(script_, fs::perms::owner_all);
  }
  std::string path() const { return script_.string(); }
  void release() const { test::write_file(release_, ""); }
  // What the terminal recorded, once it has.
  std::string wait_for_record() const {
    // Polls every 10 ms and throws once the deadline has passed. Without an earlier release() the
    // record cannot appear and the wait ends in that exception.
    const auto until = std::chrono::steady_clock::now() + test::wait_deadline();
    while (!fs::exists(record_)) {
      if (std::chrono::steady_clock::now() >= until) {
        throw test::WaitTimedOut("the stand-in terminal to record its arguments", test::wait_deadline());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return test::read_file(record_);
  }
  bool recorded() const { return fs::exists(record_); }

 private:
  fs::path script_;
  fs::path record_;
  fs::path release_;
};

// Counts the direct children of this process that have ended but were not waited for, by reading
// the stat text of each entry in /proc.
int zombie_children() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string stat = test::read_file(entry.path() / "stat");
    // The text reads "pid (name) state parent ...", and the name may itself hold blanks and
    // parentheses, so the last one is the safe anchor. In "42 (a) b) Z 7" it is at index 8, the
    // state at 10 and the parent's id at 12. Text without this shape is skipped.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    const char state = stat[close + 2];
    const long parent = std::strtol(stat.c_str() + close + 4, nullptr, 10);
    if (state == 'Z' && parent == ::getpid()) ++count;
  }
  return count;
}

TEST(TerminalCommand, StartsTheProgramInTheTerminalUnchangedAndReturnsAtOnce) {
  test::TempDir temp;
  const StandInTerminal terminal(temp.path());
  test::EnvironmentOverride chosen("TERMINAL", terminal.path());
  const fs::path work = temp.path() / "work dir";
  fs::create_directories(work);
  touch(work / "tool.sh", "#!/bin/sh\n");
  fs::permissions(work / "tool.sh", fs::perms::owner_all);
  test::AppFixture app;
  // Blanks, quotes, an empty string, non-ASCII text and shell syntax: each would be split, dropped
  // or expanded if the launch passed the arguments through a shell command line.
  const json::Value args = json::Value::array({"two words", "say \"hi\"", "", "It's", "\u00e9t\u00e9 \u2603", "$HOME;ls"});
  EXPECT_EQ(app.run("execute_terminal_command",
                    json::Value{{"command", "./tool.sh"}, {"args", args}, {"cwd", work.string()}}),
            "ok null");
  // Answered while the terminal still waits to be released.
  EXPECT_FALSE(terminal.recorded());
  terminal.release();
  // The first line is the working folder, blank included. The launch puts -e and the command ahead
  // of the six arguments, which keep their order.
  EXPECT_EQ(terminal.wait_for_record(),
            work.string() + "\n[-e]\n[./tool.sh]\n[two words]\n[say \"hi\"]\n[]\n[It's]\n[\u00e9t\u00e9 \u2603]\n[$HOME;ls]\n");
  // The launcher reaps it: no zombie is left once it has ended.
  const auto until = std::chrono::steady_clock::now() + test::wait_deadline();
  while (zombie_children() != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "a zombie child stayed";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A bare name is found on PATH.
  EXPECT_EQ(test::result_text(execute_terminal_command("sh", {}, work.string())), "ok");
}

TEST(TerminalCommand, FailsForABadFolderOrProgram) {
  test::TempDir temp;
  const StandInTerminal terminal(temp.path());
  // Released before any launch, so that a terminal started by mistake would not stay blocked.
  terminal.release();
  test::EnvironmentOverride chosen("TERMINAL", terminal.path());
  touch(temp.path() / "plain.txt");
  const std::string folder = temp.path().string();
  // Each text names the command, even where the folder is at fault. The last two commands exist
  // but cannot be executed: a file without execute permission and a directory.
  struct Case {
    std::string command, cwd, error;
  } cases[] = {
      {"sh", folder + "/missing", "Failed to launch sh: No such file or directory (os error 2)"},
      {"sh", folder + "/plain.txt", "Failed to launch sh: Not a directory (os error 20)"},
      {"no-such-program-here", folder, "Failed to launch no-such-program-here: No such file or directory (os error 2)"},
      {"./plain.txt", folder, "Failed to launch ./plain.txt: Permission denied (os error 13)"},
      {folder, folder, "Failed to launch " + folder + ": Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::result_text(execute_terminal_command(c.command, {}, c.cwd)), c.error) << c.command;
  }
  // The explicit length keeps the zero byte in the string. Program arguments end at the first zero
  // byte, so this one would arrive as "a"; the launch has to refuse it instead.
  const std::vector<std::string> cut = {std::string("a\0b", 3)};
  EXPECT_EQ(test::result_text(execute_terminal_command("sh", cut, folder)),
            "Failed to launch sh: Invalid argument (os error 22)");
  // No terminal to start: the same text.
  test::EnvironmentOverride missing("TERMINAL", folder + "/no-terminal");
  EXPECT_EQ(test::result_text(execute_terminal_command("sh", {}, folder)),
            "Failed to launch sh: No such file or directory (os error 2)");
  EXPECT_FALSE(terminal.recorded());
}

}  // namespace
}  // namespace tx::context
