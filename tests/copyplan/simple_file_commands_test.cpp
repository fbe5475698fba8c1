// The simple copy, move, delete, rename and new-folder commands with their
// "operation-progress" and "operation-complete" events, and the delete
// inspection: replies, failure texts, event sequences, the refusals that
// keep a copy from destroying its own source, and the faults a full disk
// or a killed process cause.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "copyplan/copy_fixture.h"
#include "copyplan/delete_inspection.h"
#include "json/json.h"
#include "operations/operations_fixture.h"
#include "test_support/files.h"
#include "test_support/private_mounts.h"
#include "test_support/temp_dir.h"
#include "test_support/wait_deadline.h"

namespace tx::copyplan::test {
namespace {

namespace fs = std::filesystem;
using tx::test::names_in;
using tx::test::read_file;
using tx::test::write_file;
using operations::test::OperationsWorld;

// Starts from an explicit array so that an empty selection is sent as an empty list, which the
// copy and inspection tests both rely on.
json::Value path_list(const std::vector<fs::path>& paths) {
  json::Value list = json::Value::array();
  for (const auto& path : paths) list.push_back(path.string());
  return list;
}

// Builds the exact JSON text of one progress event. Payloads are compared as strings, so the order
// of the keys matters, and the name is put in without escaping, so it only suits names that need
// none. Moves and deletes put item counts in the two byte fields: the second of three sources
// gives 1 of 3 in both pairs.
std::string progress(std::string_view operation, std::string_view name, std::uint64_t done,
                     std::uint64_t total, std::uint64_t files_done, std::uint64_t files_total) {
  return "{\"operation\":\"" + std::string(operation) + "\",\"current_file\":\"" + std::string(name) +
         "\",\"bytes_copied\":" + std::to_string(done) + ",\"bytes_total\":" + std::to_string(total) +
         ",\"files_completed\":" + std::to_string(files_done) +
         ",\"files_total\":" + std::to_string(files_total) + "}";
}

// Only the successful form is needed: the failing commands tested here are expected to send no
// completion at all.
std::string complete(std::string_view operation, std::uint64_t count) {
  return "{\"operation\":\"" + std::string(operation) + "\",\"success\":true,\"files_count\":" +
         std::to_string(count) + ",\"error\":null}";
}

// Runs commands in this process against one temporary folder. Sent events pile up over a whole
// test, so a test that runs several commands either expects all their events in order or subtracts
// the count it had before.
class SimpleCommands : public ::testing::Test, public operations::test::OperationsWorld {
 protected:
  // The name may hold several components, as in "to/tree/old", but must not start with a slash:
  // joining an absolute path would discard the temporary folder.
  fs::path at(std::string_view name) const { return dir_.path() / name; }

  std::string copy(const std::vector<fs::path>& sources, const fs::path& destination) {
    return run("copy_items", {{"sources", path_list(sources)}, {"destination", destination.string()}});
  }
  std::string move(const std::vector<fs::path>& sources, const fs::path& destination) {
    return run("move_items", {{"sources", path_list(sources)}, {"destination", destination.string()}});
  }
  std::string remove(const std::vector<fs::path>& sources) {
    return run("delete_items", {{"sources", path_list(sources)}});
  }
  std::string inspect(const std::vector<fs::path>& sources) {
    return run("inspect_delete_items", {{"sources", path_list(sources)}});
  }
  // Both kinds of event together, for tests that must show a command sent neither.
  std::size_t events_sent() {
    return payloads("operation-progress").size() + payloads("operation-complete").size();
  }

  tx::test::TempDir dir_;
};

// Scenarios that fork: the application is made in the child, so the test
// process holds no threads of one when it forks.
class SimpleCommandFaults : public ::testing::Test {
 protected:
  fs::path at(std::string_view name) const { return dir_.path() / name; }
  tx::test::TempDir dir_;
};

// Stops the command at its first chunk written, after telling the test.
class StoppedAtFirstChunk : public operations::test::OperationsWorld {
 public:
  // The handler runs while the copy is under way, so pausing in it holds the command between two
  // chunks. The byte is written first, as nothing after the pause is reached until a signal ends
  // it.
  explicit StoppedAtFirstChunk(int signal_fd) {
    on_event_ = [signal_fd](const shell::EmittedEvent& event) {
      // The "Starting..." event is sent before any data is written, so stopping there would prove
      // nothing about a half-written file.
      if (event.event != "operation-progress" || event.payload_json.find("Starting") != std::string::npos)
        return;
      (void)!::write(signal_fd, "x", 1);
      ::pause();
    };
  }
};

// ---- delete inspection ----

TEST_F(SimpleCommands, DeleteInspectionCountsFoldersOneLevelDeep) {
  // Folder "full" has a second level below its child, yet it must add only one to each count,
  // since the inspection looks no further than whether a selected folder has entries.
  fs::create_directories(at("empty"));
  fs::create_directories(at("full/deep/er"));
  fs::create_directories(at("hidden"));
  write_file(at("hidden/.only"), "");
  write_file(at("file"), "x");
  fs::create_directory_symlink(at("full"), at("link-to-full"));
  // Its target is never made, so this link leads nowhere.
  fs::create_symlink(at("nowhere"), at("dangling"));
  struct Case {
    std::string what;
    std::vector<fs::path> sources;
    std::string reply;
  };
  // The argument order is selected, non-empty, unreadable, as in the reply.
  const auto counts = [](int selected, int non_empty, int unreadable) {
    return "ok {\"selectedFolders\":" + std::to_string(selected) +
           ",\"nonEmptyFolders\":" + std::to_string(non_empty) +
           ",\"unreadableFolders\":" + std::to_string(unreadable) + "}";
  };
  // A missing path counts as unreadable but not as a selected folder, a link counts as neither,
  // and a repeated path counts each time. "All together" adds up to three folders (empty, full,
  // hidden), two of them non-empty, and one unreadable for the missing path. The parent step
  // refuses the request although the path it spells exists.
  const std::vector<Case> cases = {
      {"empty list", {}, counts(0, 0, 0)},
      {"a file", {at("file")}, counts(0, 0, 0)},
      {"an empty folder", {at("empty")}, counts(1, 0, 0)},
      {"a folder holding only a hidden file", {at("hidden")}, counts(1, 1, 0)},
      {"a link to a non-empty folder", {at("link-to-full")}, counts(0, 0, 0)},
      {"a dangling link", {at("dangling")}, counts(0, 0, 0)},
      {"a missing path", {at("missing")}, counts(0, 0, 1)},
      {"a folder twice", {at("full"), at("full")}, counts(2, 2, 0)},
      {"all together", {at("file"), at("empty"), at("full"), at("missing"), at("hidden")}, counts(3, 2, 1)},
      {"a parent step", {at("full") / ".." / "empty"},
       "err Parent-directory navigation entries cannot be used in file operations"},
  };
  for (const Case& c : cases) EXPECT_EQ(inspect(c.sources), c.reply) << c.what;
  // Inspection is a plain question and answer, so no case, refused or not, may send a progress or
  // completion event.
  EXPECT_EQ(events_sent(), 0u);
}

// Failures a process with every right cannot cause: a listing refused, and
// a first read that fails.
class RefusingListings : public platform::ItemFileSystem {
 public:
  // Returns an error number, with 0 for success, as the real call does. Matching the end of the
  // name works whether it is given as a full path or as its last component.
  int open_subfolder(int dir_fd, const char* name, bool follow_links,
                     platform::FileHandle& out) const override {
    if (std::string_view(name).ends_with("denied")) return EACCES;
    return ItemFileSystem::open_subfolder(dir_fd, name, follow_links, out);
  }
  int read_directory(int dir_fd, std::span<char> buffer, std::size_t& got) const override {
    // Fails after the folder has been opened, which is a separate path through the inspection from
    // a refused open.
    if (fail_reads) return EIO;
    return ItemFileSystem::read_directory(dir_fd, buffer, got);
  }
  // Looked at on every read, so one object can serve both halves of the test.
  bool fail_reads = false;
};

// A folder that exists but cannot be listed still counts as selected, unlike a missing path, and
// is reported as unreadable rather than as empty.
TEST_F(SimpleCommands, DeleteInspectionCountsFoldersThatCannotBeReadAsUnreadable) {
  fs::create_directories(at("denied/x"));
  fs::create_directories(at("full/x"));
  RefusingListings refusing;
  const std::vector<std::string> both = {at("denied").string(), at("full").string()};
  auto counted = inspect_delete_selection(both, refusing);
  EXPECT_EQ(json::to_text(counted), R"({"selectedFolders":2,"nonEmptyFolders":1,"unreadableFolders":1})");
  // Now "denied" still fails at the open and "full" fails at its first read, so "full" moves from
  // the non-empty count to the unreadable one: 2, 1, 1 becomes 2, 0, 2.
  refusing.fail_reads = true;
  counted = inspect_delete_selection(both, refusing);
  EXPECT_EQ(json::to_text(counted), R"({"selectedFolders":2,"nonEmptyFolders":0,"unreadableFolders":2})");
}

TEST_F(SimpleCommandFaults, DeleteInspectionTakesAMountPointAsALink) {
  fs::create_directories(at("mnt"));
  const auto answer = tx::test::in_private_mounts([&]() -> std::string {
    if (!tx::test::mount_tmpfs(at("mnt"))) return "mount failed";
    // With a file inside, the mount point would count as a selected, non-empty folder if it were
    // treated like an ordinary one, so the three zeros can only come from the mount rule.
    write_file(at("mnt/f"), "f");
    const std::vector<std::string> paths = {at("mnt").string()};
    return json::to_text(inspect_delete_selection(paths));
  });
  // Without a namespace the scenario never ran, so the test is skipped. A failed mount is
  // different: its text comes back as the answer and fails the comparison.
  if (!answer) GTEST_SKIP() << "no private mount namespace";
  EXPECT_EQ(*answer, R"({"selectedFolders":0,"nonEmptyFolders":0,"unreadableFolders":0})");
}

// ---- copy ----

TEST_F(SimpleCommands, CopyOfAFileReportsEveryMebibyteWritten) {
  fs::create_directories(at("to"));
  // Two and a half mebibytes: 2 x 1,048,576 + 524,288 = 2,621,440. That gives two full steps and a
  // shorter last one, so the events show 1048576, 2097152 and then the total.
  write_file(at("big"), std::string(2'621'440, 'b'));
  EXPECT_EQ(copy({at("big")}, at("to")),
            R"j(ok {"success":true,"message":"Copied 1 item(s)","files_processed":1})j");
  EXPECT_EQ(payloads("operation-progress"),
            (std::vector<std::string>{progress("copy", "Starting...", 0, 2621440, 0, 1),
                                      progress("copy", "big", 1048576, 2621440, 0, 1),
                                      progress("copy", "big", 2097152, 2621440, 0, 1),
                                      progress("copy", "big", 2621440, 2621440, 0, 1),
                                      progress("copy", "Complete", 2621440, 2621440, 1, 1)}));
  EXPECT_EQ(payloads("operation-complete"), std::vector<std::string>{complete("copy", 1)});
  EXPECT_EQ(read_file(at("to/big")), read_file(at("big")));
}

// The file count in an event depends on where the file sits. With sizes 2, 3 and 4 the bytes run
// 2, 5, 9, but "inner", inside a folder, reports 0 finished sources although "first" is done,
// while "last", a source itself, reports the 3 before it. The empty folder sends no event and
// still counts among those 3.
TEST_F(SimpleCommands, FilesInsideACopiedFolderReportNoFinishedSources) {
  fs::create_directories(at("to"));
  write_file(at("first"), "11");
  fs::create_directories(at("tree/sub"));
  write_file(at("tree/sub/inner"), "333");
  write_file(at("last"), "4444");
  fs::create_directories(at("empty"));
  EXPECT_EQ(copy({at("first"), at("tree"), at("empty"), at("last")}, at("to")),
            R"j(ok {"success":true,"message":"Copied 4 item(s)","files_processed":4})j");
  EXPECT_EQ(payloads("operation-progress"),
            (std::vector<std::string>{progress("copy", "Starting...", 0, 9, 0, 4),
                                      progress("copy", "first", 2, 9, 0, 4),
                                      progress("copy", "inner", 5, 9, 0, 4),
                                      progress("copy", "last", 9, 9, 3, 4),
                                      progress("copy", "Complete", 9, 9, 4, 4)}));
  EXPECT_TRUE(fs::is_directory(at("to/empty")));
  EXPECT_EQ(read_file(at("to/tree/sub/inner")), "333");
}

// Events between the two frames are tied to bytes written, so files without content produce none.
// The four expected events are the frames of both commands in a row; only the source counts tell
// them apart, 0 for the first and 2 for the second.
TEST_F(SimpleCommands, CopyOfNothingOrOfEmptyFilesSendsOnlyTheFrame) {
  fs::create_directories(at("to"));
  EXPECT_EQ(copy({}, at("to")), R"j(ok {"success":true,"message":"Copied 0 item(s)","files_processed":0})j");
  write_file(at("a"), "");
  write_file(at("b"), "");
  EXPECT_EQ(copy({at("a"), at("b")}, at("to")),
            R"j(ok {"success":true,"message":"Copied 2 item(s)","files_processed":2})j");
  EXPECT_EQ(payloads("operation-progress"),
            (std::vector<std::string>{progress("copy", "Starting...", 0, 0, 0, 0),
                                      progress("copy", "Complete", 0, 0, 0, 0),
                                      progress("copy", "Starting...", 0, 0, 0, 2),
                                      progress("copy", "Complete", 0, 0, 2, 2)}));
  EXPECT_EQ(payloads("operation-complete"),
            (std::vector<std::string>{complete("copy", 0), complete("copy", 2)}));
}

// The target already has a folder of the same name, with one file that the source replaces and one
// it does not know. The first must change, the second must survive, and the link inside the source
// must arrive as a real folder with the contents of its target.
TEST_F(SimpleCommands, CopyMergesIntoAnExistingFolderAndFollowsLinksInside) {
  fs::create_directories(at("src/linked"));
  write_file(at("src/same"), "new");
  write_file(at("src/linked/in"), "via link");
  fs::create_directories(at("elsewhere"));
  write_file(at("elsewhere/x"), "x");
  fs::create_directory_symlink(at("elsewhere"), at("src/link"));
  fs::create_directories(at("to/src"));
  // Longer than the new content, so any old bytes left at the end would show in the comparison.
  write_file(at("to/src/same"), "old content");
  write_file(at("to/src/other"), "kept");
  ::chmod(at("to/src/same").c_str(), 0640);
  EXPECT_EQ(copy({at("src")}, at("to")),
            R"j(ok {"success":true,"message":"Copied 1 item(s)","files_processed":1})j");
  EXPECT_EQ(read_file(at("to/src/same")), "new");
  EXPECT_EQ(read_file(at("to/src/other")), "kept");
  EXPECT_EQ(mode_of(at("to/src/same")), 0640u);  // a replaced file keeps its mode
  EXPECT_FALSE(fs::is_symlink(at("to/src/link")));
  EXPECT_EQ(read_file(at("to/src/link/x")), "x");
}

TEST_F(SimpleCommands, ANewCopyGetsTheDefaultModeAndItsOwnTime) {
  fs::create_directories(at("to"));
  // The source gets a mode and a time that the copy must not take over: an execute bit that a
  // default mode lacks, and a date far in the past. With a umask of 022, for example, the copy
  // should have mode 0644, not 0700.
  write_file(at("f"), "f");
  ::chmod(at("f").c_str(), 0700);
  const struct timespec old_times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ::utimensat(AT_FDCWD, at("f").c_str(), old_times, 0);
  // The umask can only be read by setting it, so it is cleared and put back on the next line. It
  // must be restored before the copy, or the new file would be made under the cleared mask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_EQ(copy({at("f")}, at("to")).substr(0, 2), "ok");
  EXPECT_EQ(mode_of(at("to/f")), 0666u & ~mask);
  struct stat copied {};
  ::stat(at("to/f").c_str(), &copied);
  EXPECT_GT(copied.st_mtim.tv_sec, 1'000'000'000);
}

// The cases share one fixture, and a failing copy leaves it fit for the next. The number of events
// shows how far each got: 0 means the request was refused before the "Starting..." event, 1 means
// the failure came after it but before any data was reported.
TEST_F(SimpleCommands, EveryFailureHasItsTextAndSendsNoCompletion) {
  fs::create_directories(at("to/dir-in-the-way"));
  write_file(at("to/file-in-the-way"), "keep");
  write_file(at("file"), "f");
  write_file(at("dir-in-the-way"), "f");
  fs::create_directories(at("file-in-the-way"));
  struct Case {
    std::string what;
    std::vector<fs::path> sources;
    fs::path destination;
    std::string reply;
    std::size_t events;  // "operation-progress" sent before the failure
  };
  const std::string to = at("to").string();
  // In the third case a good file stands before the source without a name. The expected 0 events
  // show that all sources are checked before the first is copied. The last two cases use names
  // that exist on both sides with opposite types, and each direction has its own error: 21 for a
  // file onto a folder, 17 for a folder onto a file.
  const std::vector<Case> cases = {
      {"destination missing", {at("file")}, at("missing"), "err Destination does not exist: " + at("missing").string(), 0},
      {"destination a file", {at("file")}, at("file"), "err Destination does not exist: " + at("file").string(), 0},
      {"a source without a name", {at("file"), "/"}, at("to"), "err Invalid source path", 0},
      {"a missing source", {at("missing")}, at("to"),
       "err Cannot open " + at("missing").string() + ": No such file or directory (os error 2)", 1},
      {"a file onto a folder", {at("dir-in-the-way")}, at("to"),
       "err Cannot create " + to + "/dir-in-the-way: Is a directory (os error 21)", 1},
      {"a folder onto a file", {at("file-in-the-way")}, at("to"),
       "err Cannot create directory " + to + "/file-in-the-way: File exists (os error 17)", 1},
  };
  for (const Case& c : cases) {
    // Events from earlier cases are still in the list, so only the difference belongs to this one.
    const std::size_t before = payloads("operation-progress").size();
    EXPECT_EQ(copy(c.sources, c.destination), c.reply) << c.what;
    EXPECT_EQ(payloads("operation-progress").size() - before, c.events) << c.what;
  }
  // Checked once at the end, which covers every case above.
  EXPECT_TRUE(payloads("operation-complete").empty());
  EXPECT_EQ(read_file(at("to/file-in-the-way")), "keep");
}

// Each refused before anything is written or sent; the fixture stays as it was.
TEST_F(SimpleCommands, CopiesThatWouldDestroyTheirSourceAreRefused) {
  // Three layouts serve the cases: "d" with links to itself and to its subfolder from outside,
  // "loop" with a link inside that leads back up to it, and "feeds" with a link deep inside that
  // leads to "out", the destination of its copy.
  fs::create_directories(at("d/sub/deeper"));
  write_file(at("d/f"), "source content");
  write_file(at("d/sub/g"), "g");
  fs::create_directory_symlink(at("d"), at("link-to-d"));
  fs::create_directory_symlink(at("d/sub"), at("link-to-sub"));
  fs::create_directories(at("loop/inner"));
  fs::create_directory_symlink(at("loop"), at("loop/inner/back"));
  fs::create_directories(at("feeds/x"));
  fs::create_directories(at("out"));
  fs::create_directory_symlink(at("out"), at("feeds/x/to-out"));
  struct Case {
    std::string what;
    fs::path source;
    fs::path destination;
    std::string reply;
  };
  // Paths are not enough to decide these: several reach the source through a link, so the same
  // folder has two spellings. The message names the source for a direct clash, but the offending
  // link when the trouble lies deeper in the tree.
  const std::vector<Case> cases = {
      {"a file onto itself", at("d/f"), at("d"), "Source and destination are the same item: " + at("d/f").string()},
      {"a file onto itself through a link", at("d/f"), at("link-to-d"),
       "Source and destination are the same item: " + at("d/f").string()},
      {"a folder onto itself", at("d/sub"), at("d"), "Source and destination are the same item: " + at("d/sub").string()},
      {"a folder into itself", at("d"), at("d"), "Destination is inside the source folder: " + at("d").string()},
      {"a folder into its subtree", at("d"), at("d/sub/deeper"),
       "Destination is inside the source folder: " + at("d").string()},
      {"a folder into its subtree through a link", at("d"), at("link-to-sub"),
       "Destination is inside the source folder: " + at("d").string()},
      {"a link back to an ancestor", at("loop"), at("out"),
       "Folder link leads back to its own ancestor: " + at("loop/inner/back").string()},
      {"a link to the folder being written", at("feeds"), at("out"),
       "Destination is inside the source folder: " + at("feeds/x/to-out").string()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(copy({c.source}, c.destination), "err " + c.reply) << c.what;
    // A move is refused into its own subtree too; the rest a rename does safely.
    if (c.reply.starts_with("Destination is inside") && !c.what.starts_with("a link")) {
      // Three of the eight cases reach this line: the folder into itself, into its subtree, and
      // into its subtree through a link.
      EXPECT_EQ(move({c.source}, c.destination), "err " + c.reply) << "move: " << c.what;
    }
  }
  // The fixture is shared by all cases, so one that wrote anything, even before a refusal, would
  // show up here.
  EXPECT_EQ(read_file(at("d/f")), "source content");
  EXPECT_EQ(names_in(at("d")), (std::vector<std::string>{"f", "sub"}));
  EXPECT_EQ(names_in(at("d/sub/deeper")), std::vector<std::string>{});
  EXPECT_EQ(names_in(at("out")), std::vector<std::string>{});
  EXPECT_EQ(events_sent(), 0u);
}

// 33 folders each linking twice to the next: the copy follows the links, but
// a folder already copied is not copied again, so it writes one file per
// folder instead of one per path.
TEST_F(SimpleCommands, FoldersReachedAgainThroughLinksAreCopiedOnce) {
  // Level n can be reached by 2 to the power n paths, so the last folder alone has 2^32, over four
  // thousand million. A copy made path by path would not end in reasonable time, while one that
  // remembers its folders writes 33 files.
  constexpr int kLevels = 33;
  for (int level = 0; level < kLevels; ++level) {
    const fs::path folder = at("dag/" + std::to_string(level));
    fs::create_directories(folder);
    write_file(folder / "f", std::to_string(level));
    // The last folder has no next one, so it gets no links and none of them dangles.
    if (level + 1 < kLevels) {
      fs::create_directory_symlink(at("dag/" + std::to_string(level + 1)), folder / "a");
      fs::create_directory_symlink(at("dag/" + std::to_string(level + 1)), folder / "b");
    }
  }
  fs::create_directories(at("out"));
  EXPECT_EQ(copy({at("dag/0")}, at("out")).substr(0, 3), "ok ");
  std::size_t files = 0;
  // The iterator does not enter folder links by default, so it counts what the copy really wrote.
  // Each comparison adds 0 or 1.
  for (const auto& entry : fs::recursive_directory_iterator(at("out"))) files += entry.is_regular_file();
  EXPECT_EQ(files, static_cast<std::size_t>(kLevels));
  // Whichever link the listing gives first holds the copy.
  EXPECT_NE(fs::exists(at("out/0/a")), fs::exists(at("out/0/b")));
}

// ---- move ----

TEST_F(SimpleCommands, MoveReportsEachSourceAndReplacesFilesAndMergesFolders) {
  // The target holds a file and a folder with the names of two of the sources, so one command
  // shows a replacement, a plain move and a merge.
  fs::create_directories(at("to/tree"));
  write_file(at("to/tree/old"), "kept");
  write_file(at("to/a"), "replaced");
  write_file(at("a"), "a");
  write_file(at("b"), "b");
  fs::create_directories(at("tree"));
  write_file(at("tree/new"), "new");
  EXPECT_EQ(move({at("a"), at("b"), at("tree")}, at("to")),
            R"j(ok {"success":true,"message":"Moved 3 item(s)","files_processed":3})j");
  // One event is sent per source, before that source is moved: "a" shows 0 finished and "tree"
  // shows 2. Unlike a copy, a move has no "Starting..." or "Complete" event around them.
  EXPECT_EQ(payloads("operation-progress"),
            (std::vector<std::string>{progress("move", "a", 0, 3, 0, 3), progress("move", "b", 1, 3, 1, 3),
                                      progress("move", "tree", 2, 3, 2, 3)}));
  EXPECT_EQ(payloads("operation-complete"), std::vector<std::string>{complete("move", 3)});
  EXPECT_EQ(read_file(at("to/a")), "a");
  // The old file shows that the folders were merged and not swapped, and the source folder must be
  // gone afterwards.
  EXPECT_EQ(names_in(at("to/tree")), (std::vector<std::string>{"new", "old"}));
  EXPECT_FALSE(fs::exists(at("tree")));
  EXPECT_EQ(move({at("to/a")}, at("missing")), "err Destination does not exist: " + at("missing").string());
}

TEST_F(SimpleCommandFaults, AMoveAcrossFileSystemsCopiesThenRemovesAndRefusesLinkLoops) {
  fs::create_directories(at("a"));
  fs::create_directories(at("b"));
  const auto answer = tx::test::in_private_mounts([&]() -> std::string {
    // Two separate mounts, because a rename cannot cross from one file system to another. That
    // forces the move to copy and then remove.
    if (!tx::test::mount_tmpfs(at("a")) || !tx::test::mount_tmpfs(at("b"))) return "mount failed";
    fs::create_directories(at("a/tree/sub"));
    write_file(at("a/tree/sub/f"), "f");
    // The next line gives this file an unusual mode, which the move must carry over; a plain copy
    // would have given the new file the default mode.
    write_file(at("a/file"), "file");
    ::chmod(at("a/file").c_str(), 0604);
    fs::create_directories(at("a/loop/in"));
    fs::create_directory_symlink(at("a/loop"), at("a/loop/in/back"));
    // Made here, in the child, after the mounts are in place.
    OperationsWorld world;
    const auto args = [&](std::vector<fs::path> sources) {
      return json::Value{{"sources", path_list(sources)}, {"destination", at("b").string()}};
    };
    // Only one string can come back from the child, so every result is added to it, with a bar
    // after each part, and compared as a whole outside.
    std::string seen = world.run("move_items", args({at("a/tree"), at("a/file")})) + "|";
    // The loop is refused before anything is made: the final listings show "loop" still in the
    // source and no trace of it in the target.
    seen += world.run("move_items", args({at("a/loop")})) + "|";
    seen += read_file(at("b/tree/sub/f")) + read_file(at("b/file")) + "|";
    seen += std::to_string(mode_of(at("b/file"))) + "|";
    for (const auto& name : names_in(at("a"))) seen += name + " ";
    seen += "|";
    for (const auto& name : names_in(at("b"))) seen += name + " ";
    return seen;
  });
  if (!answer) GTEST_SKIP() << "no private mount namespace";
  // The mode is written in decimal on both sides, so 0604 appears as 388. The source listing holds
  // only "loop", which shows that the two moved items were removed after being copied.
  EXPECT_EQ(*answer, R"j(ok {"success":true,"message":"Moved 2 item(s)","files_processed":2}|)j"
                     "err Folder link leads back to its own ancestor: " + at("a/loop/in/back").string() +
                         "|ffile|" + std::to_string(0604) + "|loop |file tree ");
}

// ---- delete ----

TEST_F(SimpleCommands, DeleteRemovesTreesButNeverWhatALinkLeadsTo) {
  // Two links lead to this folder, one inside a deleted tree and one that is itself a selected
  // source. In both cases only the link may go.
  fs::create_directories(at("kept"));
  write_file(at("kept/precious"), "p");
  fs::create_directories(at("tree/sub"));
  write_file(at("tree/sub/f"), "f");
  fs::create_directory_symlink(at("kept"), at("tree/link"));
  fs::create_directory_symlink(at("kept"), at("link-source"));
  write_file(at("file"), "x");
  EXPECT_EQ(remove({at("tree"), at("link-source"), at("file")}),
            R"j(ok {"success":true,"message":"Deleted 3 item(s)","files_processed":3})j");
  // Like a move, a delete announces each source before touching it and has no events around them.
  EXPECT_EQ(payloads("operation-progress"),
            (std::vector<std::string>{progress("delete", "tree", 0, 3, 0, 3),
                                      progress("delete", "link-source", 1, 3, 1, 3),
                                      progress("delete", "file", 2, 3, 2, 3)}));
  EXPECT_EQ(payloads("operation-complete"), std::vector<std::string>{complete("delete", 3)});
  // Both links and the tree are gone, so the folder they led to is the only entry left.
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"kept"});
  EXPECT_EQ(read_file(at("kept/precious")), "p");
}

// The path "second" is never created, so the delete fails in the middle of the list. What went
// before stays deleted, and what comes after is not touched.
TEST_F(SimpleCommands, ADeleteStopsAtTheFirstFailure) {
  write_file(at("first"), "1");
  write_file(at("third"), "3");
  EXPECT_EQ(remove({at("first"), at("second"), at("third")}),
            "err Failed to delete " + at("second").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"third"});
  // One event for "first" and one for "second", which is announced before its delete is tried;
  // "third" is never announced.
  EXPECT_EQ(payloads("operation-progress").size(), 2u);
  EXPECT_TRUE(payloads("operation-complete").empty());
}

// ---- rename and new folder ----

TEST_F(SimpleCommands, RenameReplacesAFileButNeverAFolder) {
  write_file(at("a"), "a");
  write_file(at("b"), "b");
  fs::create_directories(at("dir"));
  fs::create_directories(at("empty"));
  const auto rename = [&](const fs::path& from, const fs::path& to) {
    return run("rename_item", {{"oldPath", from.string()}, {"newPath", to.string()}});
  };
  // Renaming onto an existing file replaces it and says nothing about it: the reply is a plain
  // null.
  EXPECT_EQ(rename(at("a"), at("b")), "ok null");
  EXPECT_EQ(read_file(at("b")), "a");
  // The system's own rename would replace an empty folder with another folder, so this refusal is
  // a stricter rule of the command.
  EXPECT_EQ(rename(at("dir"), at("empty")), "err Failed to rename: File exists (os error 17)");
  EXPECT_EQ(rename(at("b"), at("dir")), "err Failed to rename: Is a directory (os error 21)");
  EXPECT_EQ(rename(at("missing"), at("x")), "err Failed to rename: No such file or directory (os error 2)");
  EXPECT_EQ(rename(at("dir"), at("moved")), "ok null");
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"b", "empty", "moved"}));
  // A rename sends no events, whether it works or fails.
  EXPECT_EQ(events_sent(), 0u);
}

// A name must be a single component of the given folder, so nothing can be made above it or
// further below it.
TEST_F(SimpleCommands, CreateFolderTakesOneNameOnly) {
  write_file(at("file"), "f");
  const auto create = [&](const fs::path& in, const std::string& name) {
    return run("create_folder", {{"path", in.string()}, {"name", name}});
  };
  // An error text keeps a NUL of the name it quotes.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", ""}, {".", "."}, {"..", ".."}, {"a/b", "a/b"}, {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"../escape", "../escape"}};
  // Each of these is refused for its name alone. The string with a NUL is built with its length,
  // as the usual constructor would stop at the NUL and leave just "a", a valid name.
  for (const auto& [name, shown] : refused) {
    EXPECT_EQ(create(dir_.path(), name), "err Invalid folder name: " + shown) << shown;
  }
  // A file in the way gets the same answer as a folder would; the text does not tell them apart.
  EXPECT_EQ(create(dir_.path(), "file"), "err Folder already exists: file");
  // The parent is not created on the way, so a missing one is an error.
  EXPECT_EQ(create(at("missing"), "x"), "err Failed to create folder: No such file or directory (os error 2)");
  // Backslash and colon are ordinary characters in a Linux file name and must pass unchanged, as
  // the final listing shows.
  EXPECT_EQ(create(dir_.path(), "back\\slash:colon"), "ok null");
  EXPECT_EQ(create(dir_.path(), "back\\slash:colon"), "err Folder already exists: back\\slash:colon");
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"back\\slash:colon", "file"}));
}

// ---- faults ----

TEST_F(SimpleCommandFaults, ACopyThatRunsOutOfSpaceKeepsTheFileItWasToReplace) {
  fs::create_directories(at("small"));
  // Three mebibytes for a file system of two, so space runs out part of the way through the copy
  // and not at its start.
  write_file(at("big"), std::string(3 << 20, 'n'));
  const auto answer = tx::test::in_private_mounts([&]() -> std::string {
    if (!tx::test::mount_tmpfs(at("small"), false, "2m")) return "mount failed";
    // Written after the mount, since the mount hides whatever the folder held before.
    write_file(at("small/big"), "old content");
    OperationsWorld world;
    const std::string reply = world.run(
        "copy_items", {{"sources", path_list({at("big")})}, {"destination", at("small").string()}});
    // Four facts in one string: the reply, the content of the old file, the names left in the
    // folder, and the number of completion events.
    std::string seen = reply + "|" + read_file(at("small/big")) + "|";
    for (const auto& name : names_in(at("small"))) seen += name + " ";
    return seen + "|" + std::to_string(world.payloads("operation-complete").size());
  });
  if (!answer) GTEST_SKIP() << "no private mount namespace";
  // The old content means that the target is not overwritten until the new data is complete. The
  // single name means that the failed attempt left no partial file beside it.
  EXPECT_EQ(*answer, "err No space left on device (os error 28)|old content|big |0");
}

TEST_F(SimpleCommandFaults, ACopyKilledHalfWayLeavesTheOldTarget) {
  fs::create_directories(at("to"));
  write_file(at("to/big"), "old content");
  // Eight mebibytes, well beyond the first chunk, so the copy is surely unfinished when it is
  // stopped.
  write_file(at("big"), std::string(8 << 20, 'n'));
  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  const pid_t copier = ::fork();
  if (copier == 0) {
    ::close(channel[0]);
    // The application is built after the fork, and its handler keeps the write end of the pipe,
    // over which the parent hears that the first chunk is down.
    StoppedAtFirstChunk world(channel[1]);
    world.run("copy_items", {{"sources", path_list({at("big")})}, {"destination", at("to").string()}});
    ::_exit(0);
  }
  ::close(channel[1]);
  char signal = 0;
  // Waits up to the deadline for that byte. If the copier ends without sending it, its end of the
  // pipe closes and the read returns 0, so held is false.
  const bool held = tx::test::wait_for_fd(channel[0], POLLIN,
                                          std::chrono::steady_clock::now() + tx::test::wait_deadline()) != 0 &&
                    ::read(channel[0], &signal, 1) == 1;
  ::kill(copier, SIGKILL);
  ::waitpid(copier, nullptr, 0);
  ::close(channel[0]);
  // Placed after the kill and the wait, so that a failure does not leave a paused copier behind.
  ASSERT_TRUE(held) << "the copier never said a mebibyte was written";
  // SIGKILL gives the copier no chance to tidy up. The old content and the single name therefore
  // show the state during the copy itself: the new data is kept away from the target until it is
  // whole, and no second name shows in the folder meanwhile.
  EXPECT_EQ(read_file(at("to/big")), "old content");
  EXPECT_EQ(names_in(at("to")), std::vector<std::string>{"big"});
}

}  // namespace
}  // namespace tx::copyplan::test
