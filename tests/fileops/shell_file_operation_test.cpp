// One item through the runner and the item operation engine: the errors
// that end an operation, the failure outcomes of an item (with the holders
// of an item in use), the cancelled outcome, and what each operation does
// to the files: moves on one file system and across two, merges and
// clashes, links, duplicates that never replace, special files, the Trash.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "fileops/locking_process_holder.h"
#include "fileops/shell_file_operation.h"
#include "operations/operations_fixture.h"
#include "test_support/environment_override.h"
#include "test_support/files.h"
#include "test_support/private_mounts.h"
#include "test_support/temp_dir.h"

namespace tx::fileops {
namespace {

namespace fs = std::filesystem;
using operations::test::OperationsWorld;
using tx::test::read_file;

// A file with its folders.
void write_file(const fs::path& path, std::string_view bytes) {
  // Folders that already exist are no error, so a test can write several files into one tree in
  // any order.
  fs::create_directories(path.parent_path());
  tx::test::write_file(path, bytes);
}

// An outcome as one comparable text.
std::string describe(const Result<ShellOperationOutcome>& outcome) {
  // The order decides what a test sees: an error hides the rest, and a cancelled outcome reads
  // "cancelled" even if it also lists failures. "processed" therefore means no error, no cancel
  // and an empty failure list.
  if (!outcome) return "error: " + outcome.error().text();
  if (outcome->cancelled) return "cancelled";
  if (outcome->failures.empty()) return fmt::format("processed {}", outcome->processed);
  // Several failures are joined with " | ", and a missing path shows as "-".
  return fmt::format("failed {} at {}: {}", outcome->failed, outcome->failed_path.value_or("-"),
                     fmt::join(failure_texts(outcome->failures), " | "));
}

class Runner : public ::testing::Test, public OperationsWorld {
 protected:
  Runner() {
    fs::create_directories(in_);
    fs::create_directories(out_);
  }
  Result<ShellOperationOutcome> run_item(std::string operation, const fs::path& source,
                                         std::optional<std::string> target,
                                         std::optional<std::string> copy_name = std::nullopt) {
    // A test may call this several times with the same id, so the registration of the run before
    // is dropped first. The new control is kept in a member so that an event handler can cancel
    // the run while it is going on.
    registry_.unregister_operation("op-1");
    control_ = *registry_.register_operation_control("op-1");
    // The totals are fixed whatever the item really holds. That is why a single one-byte file is
    // expected to read "processed 2" or "failed 2": the outcome counts the item_count passed in
    // here, not the files found on disk.
    return run_shell_file_operation({.app = app(), .registry = registry_, .operation = std::move(operation),
                                     .source = source.string(), .target = std::move(target),
                                     .copy_name = std::move(copy_name), .op_id = "op-1",
                                     .control = control_, .bytes_total = 10, .files_total = 2,
                                     .item_bytes = 10, .item_count = 2});
  }
  tx::test::TempDir dir_;
  // These two are built from dir_, so they must stay declared after it.
  fs::path in_ = dir_.path() / "in";
  fs::path out_ = dir_.path() / "out";
  operations::OperationControl control_;
};

// Two kinds of failure are told apart here: a request that cannot be carried out returns an error,
// while an item that cannot be handled returns an outcome with a failure in it.
TEST_F(Runner, ErrorsEndTheOperationAndAnItemThatCannotBeReachedFailsAsAnItem) {
  write_file(in_ / "a.txt", "a");
  const std::string a = (in_ / "a.txt").string();
  EXPECT_EQ(describe(run_item("copy", in_ / "a.txt", std::nullopt)), "error: Missing destination for copy");
  EXPECT_EQ(describe(run_item("move", in_ / "a.txt", std::nullopt)), "error: Missing destination for move");
  EXPECT_EQ(describe(run_item("duplicate", "/", "b")), "error: Cannot get parent directory");
  EXPECT_EQ(describe(run_item("duplicate", in_ / "a.txt", std::nullopt)),
            "error: Missing destination name for duplicate");
  // Operation names are case sensitive. "Delete" is no known operation, and it ends as a failure
  // of the item with a code that has no text of its own.
  EXPECT_EQ(describe(run_item("Delete", in_ / "a.txt", std::nullopt)),
            "failed 2 at " + a + ": a.txt: Windows error 0x80070057");
  EXPECT_EQ(describe(run_item("move", in_ / "gone.txt", out_.string())),
            "failed 2 at " + (in_ / "gone.txt").string() + ": gone.txt: File or folder not found");
  // When the target folder is missing, the failed path is that folder, though the failure is still
  // labelled with the item's name.
  EXPECT_EQ(describe(run_item("move", in_ / "a.txt", (out_ / "missing").string())),
            "failed 2 at " + (out_ / "missing").string() + ": a.txt: File or folder not found");
  // This comes last because the window stays gone for the rest of the test. The delete is then
  // refused as an error before the file is touched.
  ASSERT_TRUE(shell().destroy_window("main"));
  EXPECT_EQ(describe(run_item("delete", in_ / "a.txt", std::nullopt)),
            "error: Recycle Bin delete requires the Tarvex window");
  EXPECT_EQ(read_file(in_ / "a.txt"), "a");
}

TEST_F(Runner, AMoveThatLeavesItsSourceIsNotASuccess) {
  write_file(in_ / "a.txt", "a");
  // The target is the folder the file is already in, so the file is still at its source path after
  // the move, and that must be reported as a failure.
  EXPECT_EQ(describe(run_item("move", in_ / "a.txt", in_.string())),
            "failed 2 at " + (in_ / "a.txt").string() + ": a.txt: Move did not complete cleanly");
}

TEST_F(Runner, TheFirstReportNamesTheItemBeforeTheEngineStarts) {
  write_file(in_ / "a.txt", "a");
  // The fake clock is moved by hand; each event pushes it on by 100 ms so that time passes between
  // reports.
  on_event_ = [&](const shell::EmittedEvent&) { clock_->advance(std::chrono::milliseconds(100)); };
  EXPECT_EQ(describe(run_item("copy", in_ / "a.txt", out_.string(), "b.txt")), "processed 2");
  const auto progress = payloads("op-progress");
  ASSERT_FALSE(progress.empty());
  // The operation's totals, 2 files and 10 bytes, come from the request. The current file's total
  // is still 0 because nothing has measured the file yet.
  EXPECT_EQ(progress.front(),
            R"({"op_id":"op-1","operation":"copy","current_file":"a.txt","files_completed":0,"files_total":2,)"
            R"("bytes_copied":0,"bytes_total":10,"phase":"executing","current_file_bytes_copied":0,)"
            R"("current_file_bytes_total":0})");
  EXPECT_EQ(read_file(out_ / "b.txt"), "a");
}

TEST_F(Runner, ACancelAfterTheItemWasDoneStillEndsAsCancelled) {
  write_file(in_ / "a.txt", "a");
  on_event_ = [&](const shell::EmittedEvent& event) {
    clock_->advance(std::chrono::milliseconds(100));
    // The cancel is sent from the report that counts the first item as done, so it arrives too
    // late to stop the move itself.
    if (event.event == "op-progress" && event.payload_json.find(R"("files_completed":1)") != std::string::npos) {
      control_.cancel();
    }
  };
  EXPECT_EQ(describe(run_item("move", in_ / "a.txt", out_.string())), "cancelled");
  // The finished move is not rolled back: the outcome says cancelled, yet the file is at its
  // destination.
  EXPECT_EQ(read_file(out_ / "a.txt"), "a");
}

TEST_F(Runner, AnItemInUseNamesItsHolderOnceTheDestinationsWhenTheDestinationIsHeld) {
  write_file(in_ / "a.txt", "new");
  write_file(out_ / "a.txt", "old");
  {
    // The destination file is the one held here, so the text speaks of the destination and names
    // that file's holder. The failed path is still the source.
    tx::test::HolderProcess holder((out_ / "a.txt").string(), tx::test::Hold::WriteOpen);
    EXPECT_EQ(describe(run_item("move", in_ / "a.txt", out_.string())),
              fmt::format("failed 2 at {}: a.txt: Destination item is in use by another program\n\n"
                          "Used by: tx-holder (PID {})",
                          (in_ / "a.txt").string(), holder.pid()));
  }
  fs::create_directories(in_ / "folder");
  write_file(in_ / "folder" / "held.txt", "h");
  // This holder lives to the end of the test, because the last check below needs the file to be in
  // use as well.
  tx::test::HolderProcess holder((in_ / "folder" / "held.txt").string(), tx::test::Hold::ExclusiveFlock);
  // The held file stays behind, so its folder cannot go either and is reported as a second
  // failure. The failed path is that of the first failure, the held file.
  EXPECT_EQ(describe(run_item("move", in_ / "folder", out_.string())),
            fmt::format("failed 2 at {0}: held.txt: Item is in use by another program\n\nUsed by: "
                        "tx-holder (PID {1}) | folder: Item is still present in the source after move",
                        (in_ / "folder" / "held.txt").string(), holder.pid()));
  EXPECT_EQ(read_file(out_ / "a.txt"), "old");
  EXPECT_EQ(read_file(in_ / "folder" / "held.txt"), "h");

  // The file is really held at this point, so a holder would be found for it. The text already has
  // a "Used by" part, and the list must come back unchanged instead of gaining a second one.
  FailureList named{FailureText::of_item("x", "Item is in use by another program\n\nUsed by: y (PID 1)")};
  const FailureList before = named;
  annotate_in_use_failures((in_ / "folder" / "held.txt").string(), named);
  EXPECT_EQ(named, before);
}

TEST_F(Runner, AMoveOnOneFileSystemReplacesFilesMergesFoldersAndRefusesAClash) {
  write_file(in_ / "tree" / "a.txt", "new a");
  write_file(in_ / "tree" / "sub" / "b.txt", "b");
  fs::create_symlink("nowhere", in_ / "tree" / "dangling");
  write_file(out_ / "tree" / "a.txt", "old a");
  write_file(out_ / "tree" / "keep.txt", "keep");
  // The folder exists on both sides, so its contents are merged: a.txt is replaced, keep.txt is
  // left alone, and sub and the link are moved in.
  EXPECT_EQ(describe(run_item("move", in_ / "tree", out_.string())), "processed 2");
  EXPECT_FALSE(fs::exists(in_ / "tree"));
  EXPECT_EQ(read_file(out_ / "tree" / "a.txt"), "new a");
  EXPECT_EQ(read_file(out_ / "tree" / "keep.txt"), "keep");
  EXPECT_EQ(read_file(out_ / "tree" / "sub" / "b.txt"), "b");
  // read_symlink looks at the link itself. fs::exists would follow it and answer false, since its
  // target does not exist.
  EXPECT_EQ(fs::read_symlink(out_ / "tree" / "dangling"), "nowhere");

  write_file(in_ / "clash", "a file");
  fs::create_directories(out_ / "clash");
  fs::create_directories(in_ / "folder");
  write_file(out_ / "folder", "a file");
  // The clash is tried both ways, a file onto a folder and a folder onto a file. Neither may
  // replace the other, and the source must still be there afterwards.
  for (const char* name : {"clash", "folder"}) {
    EXPECT_EQ(describe(run_item("move", in_ / name, out_.string())),
              fmt::format("failed 2 at {0}: {1}: Destination already contains an item with that name",
                          (in_ / name).string(), name));
    EXPECT_TRUE(fs::exists(in_ / name));
  }
}

TEST_F(Runner, DuplicatesAndCopiesNeverReplaceAndKeepLinksAndSpecialFiles) {
  write_file(in_ / "a.txt", "a");
  write_file(in_ / "taken.txt", "mine");
  fs::create_symlink("a.txt", in_ / "link");
  // A pipe is a good probe for special files: a copy that opened it to read its content would wait
  // for a writer that never comes. Mode 0640 is not altered by the common umask 022.
  ASSERT_EQ(::mkfifo((in_ / "pipe").c_str(), 0640), 0);
  // The colon is an ordinary character in a file name here.
  EXPECT_EQ(describe(run_item("duplicate", in_ / "a.txt", "b:c.txt")), "processed 2");
  EXPECT_EQ(read_file(in_ / "b:c.txt"), "a");
  EXPECT_EQ(describe(run_item("duplicate", in_ / "a.txt", "taken.txt")),
            "failed 2 at " + (in_ / "a.txt").string() +
                ": a.txt: Destination already contains an item with that name");
  EXPECT_EQ(read_file(in_ / "taken.txt"), "mine");
  // The duplicate is a new link with the same target text, not a copy of the file it leads to.
  EXPECT_EQ(describe(run_item("duplicate", in_ / "link", "link2")), "processed 2");
  EXPECT_EQ(fs::read_symlink(in_ / "link2"), "a.txt");
  EXPECT_EQ(describe(run_item("copy", in_ / "pipe", out_.string())), "processed 2");
  // symlink_status is used so that the entry itself is examined, without following a link.
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(out_ / "pipe")));
  EXPECT_EQ(fs::status(out_ / "pipe").permissions(), fs::perms(0640));
  // The name "pipe" was taken in the target folder by the copy above, so this also shows that a
  // regular file does not replace a special one.
  EXPECT_EQ(describe(run_item("copy", in_ / "a.txt", out_.string(), "pipe")),
            "failed 2 at " + (in_ / "a.txt").string() +
                ": a.txt: Destination already contains an item with that name");
}

TEST_F(Runner, ADeleteGoesToTheTrashAndAnItemInUseStays) {
  // The Trash is found through this variable, so the deleted items land in the temporary folder
  // and not in the Trash of whoever runs the tests.
  tx::test::EnvironmentOverride data_home("XDG_DATA_HOME", (dir_.path() / "data").string());
  fs::create_directories(dir_.path() / "data");
  write_file(in_ / "a.txt", "a");
  fs::create_symlink("nowhere", in_ / "dangling");
  EXPECT_EQ(describe(run_item("delete", in_ / "a.txt", std::nullopt)), "processed 2");
  // The link leads nowhere, yet it can be deleted: the link itself is what goes to the Trash.
  EXPECT_EQ(describe(run_item("delete", in_ / "dangling", std::nullopt)), "processed 2");
  EXPECT_EQ(tx::test::names_in(dir_.path() / "data" / "Trash" / "files"),
            (std::vector<std::string>{"a.txt", "dangling"}));
  write_file(in_ / "held.txt", "h");
  // Together with the move test this covers three ways of holding a file: open for writing, an
  // exclusive flock and a record lock.
  tx::test::HolderProcess holder((in_ / "held.txt").string(), tx::test::Hold::RecordLock);
  EXPECT_EQ(describe(run_item("delete", in_ / "held.txt", std::nullopt)),
            fmt::format("failed 2 at {}: held.txt: Item is in use by another program\n\nUsed by: "
                        "tx-holder (PID {})",
                        (in_ / "held.txt").string(), holder.pid()));
}

TEST_F(Runner, ADeleteWithATraceTimesItsSetUpStepsAndReportsNothingBeforeTheEngine) {
  tx::test::EnvironmentOverride data_home("XDG_DATA_HOME", (dir_.path() / "data").string());
  fs::create_directories(dir_.path() / "data");
  write_file(in_ / "a.txt", "a");
  std::vector<std::string> steps;
  // This test registers its own operation, because run_item has no way to pass a trace.
  auto control = *registry_.register_operation_control("op-2");
  DeletePreparationTrace trace(control, [&](const DeletePreparationEvent& event) {
    // The trace sends more than one kind of event. Those that are not JSON records, and records
    // without a "step", are passed over.
    if (const auto* record = std::get_if<json::Value>(&event); record && record->contains("step")) {
      steps.push_back(record->at("event").get<std::string>() + " " + record->at("step").get<std::string>());
    }
  }, registry_.clock());
  std::size_t steps_before_progress = 0;
  on_event_ = [&](const shell::EmittedEvent& event) {
    // Zero means that no count has been taken yet, so the first progress event fixes the number
    // and later ones leave it alone.
    if (event.event == "op-progress" && steps_before_progress == 0) steps_before_progress = steps.size();
  };
  auto outcome = run_shell_file_operation({.app = app(), .registry = registry_, .operation = "delete",
                                           .source = (in_ / "a.txt").string(), .op_id = "op-2",
                                           .control = control, .item_bytes = 1, .item_count = 1,
                                           .diagnostics = &trace});
  EXPECT_EQ(describe(outcome), "processed 1");
  // The count taken at the first progress report equals the final count below, so all ten step
  // records came before it and none after. Had no report been sent, this would still be 0 and
  // fail.
  EXPECT_EQ(steps_before_progress, 10u);
  EXPECT_EQ(steps.size(), 10u);
  EXPECT_EQ(steps.back(), "step_finished shell_queue");
}

// Two tmpfs mounts in a private mount namespace: the rename is refused
// across them, so every file is written, flushed and renamed into place.
TEST_F(Runner, AMoveAcrossFileSystemsKeepsContentModeTimesAndLinks) {
  const auto answer = tx::test::in_private_mounts([&]() -> std::string {
    if (!tx::test::mount_tmpfs(in_) || !tx::test::mount_tmpfs(out_)) return "";
    // The content is 3 x 1,048,576 = 3,145,728 bytes, so the copy has more to carry than a few
    // bytes.
    write_file(in_ / "tree" / "a.bin", std::string(3 << 20, 'a'));
    write_file(in_ / "tree" / "sub" / "b.txt", "b");
    // The target is relative to sub, so the link still leads to a.bin after the whole tree has
    // moved.
    fs::create_symlink("../a.bin", in_ / "tree" / "sub" / "link");
    ::mkfifo((in_ / "tree" / "pipe").c_str(), 0600);
    ::chmod((in_ / "tree" / "a.bin").c_str(), 0604);
    ::chmod((in_ / "tree" / "sub").c_str(), 0750);
    // The first pair is the access time and the second the modification time, 2000 s and 500 ns;
    // just the second is checked below. It must be set after the content is written, since writing
    // would change it again.
    const struct timespec old_times[2] = {{1000, 0}, {2000, 500}};
    ::utimensat(AT_FDCWD, (in_ / "tree" / "a.bin").c_str(), old_times, 0);
    // The target folder exists beforehand, so the move across file systems has to merge as well.
    write_file(out_ / "tree" / "keep.txt", "keep");
    const std::string moved = describe(run_item("move", in_ / "tree", out_.string()));
    // The outcome's own text is returned, so a failed move shows its reason in the test's message.
    if (moved != "processed 2") return moved;
    struct stat a {};
    struct stat sub {};
    ::stat((out_ / "tree" / "a.bin").c_str(), &a);
    ::stat((out_ / "tree" / "sub").c_str(), &sub);
    // Mismatches are collected instead of stopping at the first, so one run names each property
    // that was lost.
    std::string wrong;
    if (fs::exists(in_ / "tree")) wrong += "source left; ";
    if (read_file(out_ / "tree" / "a.bin") != std::string(3 << 20, 'a')) wrong += "content; ";
    // The mask 07777 drops the file type bits. The modes 0604 and 0750 are not what plain creation
    // gives under umask 022, so they can only match if they were carried over.
    if ((a.st_mode & 07777) != 0604 || (sub.st_mode & 07777) != 0750) wrong += "mode; ";
    if (a.st_mtim.tv_sec != 2000 || a.st_mtim.tv_nsec != 500) wrong += "times; ";
    if (fs::read_symlink(out_ / "tree" / "sub" / "link") != "../a.bin") wrong += "link; ";
    if (!fs::is_fifo(fs::symlink_status(out_ / "tree" / "pipe"))) wrong += "fifo; ";
    if (read_file(out_ / "tree" / "keep.txt") != "keep") wrong += "merge; ";
    // The exact list proves that nothing else is in the folder, including any temporary name used
    // before the final rename.
    if (tx::test::names_in(out_ / "tree") != std::vector<std::string>{"a.bin", "keep.txt", "pipe", "sub"}) {
      wrong += "temporaries left; ";
    }
    return wrong;
  });
  if (!answer) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(*answer, "");
}

}  // namespace
}  // namespace tx::fileops
