// Deleting for good: a tree goes bottom-up with links and mount points
// removed as themselves, never followed; a ten-thousand-level tree with a
// few descriptors; a read-only tree without the override of file
// permissions, leaving a read-only folder outside the selection as it was;
// an item held by another process asked about with its holders; changes
// between the listing and the removal, a file its lease cannot prove free;
// cancel, abort and the summary texts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "fileops/folder_ladder.h"
#include "fileops/locking_process_holder.h"
#include "fileops/permanent_delete.h"
#include "fileops/permanent_delete_list.h"
#include "json/value.h"
#include "operations/operations_fixture.h"
#include "test_support/files.h"
#include "test_support/private_mounts.h"
#include "test_support/temp_dir.h"
#include "test_support/wait_deadline.h"

namespace tx::fileops {
namespace {

namespace fs = std::filesystem;
using operations::test::OperationsWorld;
using records::FileOperationOutcome;

// Capabilities belong to a thread: only the delete's own thread loses the
// override, and the test's other threads keep it.
void drop_permission_override_on_this_thread() {
  // A pid of 0 means the calling thread. Version 3 of the interface splits each capability set
  // over two 32-bit blocks, so the kernel fills two data entries and one would be too small.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
  // Both capability numbers are below 32, so their bits are in the first block. Only the effective
  // set is cleared, and the sets read by capget are otherwise written back unchanged.
  data[0].effective &= ~((1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH));
  ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
}

// Reads the entry itself, so a link gives its own mode and not its target's. The mask drops the
// file type bits, and the zeroed struct makes a failed lstat come out as 0.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// The fixture is itself the application world, so the tests reach its registry, clock and recorded
// events directly. As a base class the world is built before the members below, which control_
// relies on when it registers with registry_. A test that expects a question runs the delete
// through start and answers from its own thread; run_delete blocks the caller and suits runs
// without questions.
class PermanentDelete : public ::testing::Test, public OperationsWorld {
 protected:
  PermanentDelete() { clock_->make_prompt_waits_need_signal(); }

  // The totals are fixed figures unrelated to the trees the tests build. The operation id must
  // match the one control_ was registered under and the one answer_next replies to.
  PermanentDeleteRequest request() {
    return {.app = app(), .registry = registry_, .op_id = "delete-1", .control = control_,
            .bytes_total = 100, .items_total = 10, .file_helpers = helpers_};
  }
  Result<FileOperationOutcome> run_delete(const std::vector<std::string>& sources) {
    return run_permanent_delete(request(), sources);
  }
  // The sources are moved into the task because it outlives this call. The override is dropped
  // inside the task, so it affects the new thread and not the caller. A future from std::async
  // waits for its task when destroyed, so the fixture's members, which the task uses through this,
  // outlive it.
  std::future<Result<FileOperationOutcome>> start(std::vector<std::string> sources,
                                                  bool without_override = false) {
    return std::async(std::launch::async, [this, sources = std::move(sources), without_override] {
      if (without_override) drop_permission_override_on_this_thread();
      return run_delete(sources);
    });
  }
  // Waits for the next question and answers it with what `choose` picks for it.
  template <class Choose>
  json::Value answer_next(Choose choose) {
    // Counts up before waiting, so the nth call waits for the nth question of the whole test, even
    // over several deletes. The newest payload is that question as long as the delete waits for
    // its answer before asking another.
    wait_until_asked(++asked_);
    json::Value question = json::Value::parse(payloads("op-prompt").back());
    EXPECT_EQ(run("respond_operation_prompt", {{"opId", "delete-1"}, {"choice", choose(question)}}),
              "ok null");
    return question;
  }
  json::Value answer_with(const std::string& choice) {
    return answer_next([&](const json::Value&) { return choice; });
  }
  std::string at(std::string_view name) const { return (dir_.path() / name).string(); }

  tx::test::TempDir dir_;
  operations::OperationControl control_ = *registry_.register_operation_control("delete-1");
  std::size_t asked_ = 0;
  // Handed on unchanged in the request, so a test that needs a certain number of helpers must set
  // it before the delete starts.
  std::optional<unsigned> helpers_;
};

// `folders` folders of `files` empty files each, under "sel".
void make_wide_tree(const fs::path& root, int folders, int files) {
  // With 3 folders and 300 files this makes d0 to d2, each holding f0 to f299: 900 files in all.
  // The root comes into being with the first folder, so a count of 0 folders would create nothing.
  for (int folder = 0; folder < folders; ++folder) {
    const fs::path path = root / ("d" + std::to_string(folder));
    fs::create_directories(path);
    for (int file = 0; file < files; ++file)
      tx::test::write_file(path / ("f" + std::to_string(file)), "");
  }
}

TEST_F(PermanentDelete, ATreeGoesBottomUpAndItsLinksGoAsThemselves) {
  fs::create_directories(dir_.path() / "outside" / "kept");
  tx::test::write_file(dir_.path() / "outside" / "kept" / "file", "kept");
  fs::create_directories(dir_.path() / "sel" / "a" / "b");
  tx::test::write_file(dir_.path() / "sel" / "a" / "b" / "f", "12345");
  tx::test::write_file(dir_.path() / "sel" / "g", "abc");
  fs::create_directory_symlink(dir_.path() / "outside", dir_.path() / "sel" / "to-folder");
  fs::create_symlink(dir_.path() / "outside" / "kept" / "file", dir_.path() / "sel" / "a" / "to-file");
  fs::create_symlink(dir_.path() / "nowhere", dir_.path() / "sel" / "dangling");
  fs::create_symlink(dir_.path() / "outside", dir_.path() / "link-source");

  const auto list = enumerate_permanent_delete_tree(at("sel"), control_);
  ASSERT_TRUE(list) << list.error().text();
  // The eight are sel, a, b, f, g and the three links inside sel. Following to-folder would add
  // the entries of outside. The delete below takes link-source as well, which makes its nine
  // items.
  EXPECT_EQ(list->size(), 8u);
  // Starts at 1 because the first entry is the selection itself, with no listed folder above it.
  // Since each folder index is smaller than the entry's own, walking the list from its end meets
  // contents before their folder.
  for (std::size_t index = 1; index < list->size(); ++index) {
    EXPECT_LT((*list)[index].folder, index) << "every folder before what it holds";
  }

  const auto outcome = run_delete({at("sel"), at("link-source")});
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(outcome->message, "Deleted 9 item(s)");
  EXPECT_TRUE(outcome->success);
  EXPECT_FALSE(outcome->completed_sources.has_value());
  EXPECT_EQ(tx::test::names_in(dir_.path()), std::vector<std::string>{"outside"});
  EXPECT_EQ(tx::test::read_file(dir_.path() / "outside" / "kept" / "file"), "kept");
  // Two sources still announce a single phase.
  EXPECT_EQ(payloads("op-phase").size(), 1u);
}

TEST_F(PermanentDelete, ATenThousandLevelTreeGoesWithAFewDescriptors) {
  // At this depth even one-letter names make a path of 20,000 bytes, far over Linux's limit of
  // 4096, so the deepest folders cannot be reached by one full path.
  constexpr int kLevels = 10'000;
  const tx::test::TempDir scratch(fs::is_directory("/dev/shm") ? fs::path("/dev/shm")
                                                               : fs::temp_directory_path());
  const std::string deep = (scratch.path() / "deep").string();
  const tx::test::FolderLadder ladder(deep, kLevels);
  // Taken after the ladder is built, so any descriptor the ladder keeps open is in the baseline
  // and not charged to the delete.
  const std::size_t before = tx::test::open_descriptor_count();
  std::atomic<std::size_t> most_open{0};
  on_event_ = [&](const shell::EmittedEvent& event) {
    if (event.event == "op-progress")
      most_open = std::max<std::size_t>(most_open, tx::test::open_descriptor_count());
  };
  const auto outcome = run_delete({deep});
  // The callback refers to a local variable of this test, so it is detached before that variable
  // goes out of scope.
  on_event_ = nullptr;
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(outcome->message, "Deleted 10002 item(s)");
  EXPECT_FALSE(fs::exists(deep));
  // Without at least one sample the limit on the next line would hold for a count that was never
  // taken.
  EXPECT_GT(most_open.load(), 0u);
  EXPECT_LE(most_open.load(), before + 3);
  EXPECT_EQ(tx::test::open_descriptor_count(), before);
}

// Without a fixture: the application and its threads are made in the child
// that has the mount, never copied into it by the fork.
TEST(PermanentDeleteMount, AMountPointIsNeitherEnteredNorTakenWithTheTree) {
  const tx::test::TempDir dir;
  const std::string sel = (dir.path() / "sel").string();
  fs::create_directories(dir.path() / "sel" / "mnt");
  tx::test::write_file(dir.path() / "sel" / "f", "f");
  // The child hands back one text and the checks run on it out here, since a failed expectation
  // recorded in a forked child would not reach this process's test result.
  const auto answer = tx::test::in_private_mounts([&]() -> std::string {
    if (!tx::test::mount_tmpfs(dir.path() / "sel" / "mnt")) return "mount failed";
    tx::test::write_file(dir.path() / "sel" / "mnt" / "inside", "inside");
    OperationsWorld world;
    world.clock_->make_prompt_waits_need_signal();
    const auto control = *world.registry_.register_operation_control("delete-1");
    const auto list = enumerate_permanent_delete_tree(sel, control);
    if (!list) return list.error().text();
    std::string seen;
    // Flattens the listing to text such as "mnt reparse;". The mount point is expected without "
    // dir", so it is listed as a thing to remove and not as a folder to enter.
    for (const PermanentDeleteItem& item : *list) {
      seen += item.name + (item.is_dir ? " dir" : "") + (item.is_reparse ? " reparse" : "") + ";";
    }
    auto run = std::async(std::launch::async, [&] {
      return run_permanent_delete(
          {.app = world.app(), .registry = world.registry_, .op_id = "delete-1", .control = control},
          std::vector{sel});
    });
    world.wait_until_asked();
    const std::string question = world.payloads("op-prompt").front();
    world.run("respond_operation_prompt", {{"opId", "delete-1"}, {"choice", "skip"}});
    const auto outcome = tx::test::get_within(run, "the permanent delete's outcome");
    if (!outcome) return outcome.error().text();
    return seen + "\n" + question + "\n" + json::to_text(*outcome) + "\n" +
           tx::test::read_file(dir.path() / "sel" / "mnt" / "inside");
  });
  if (!answer) GTEST_SKIP() << "no private mount namespace";
  EXPECT_NE(answer->find(sel + " dir;"), std::string::npos) << *answer;
  EXPECT_NE(answer->find(";mnt reparse;"), std::string::npos) << *answer;
  // The first and last match being the same means the word occurs once, as the file content at the
  // end of the text. A listing that entered the mount would add the file's name as a second match.
  EXPECT_EQ(answer->find("inside"), answer->rfind("inside")) << "listed below the mount: " << *answer;
  EXPECT_NE(answer->find(R"x("error":"Device or resource busy (os error 16)")x"), std::string::npos)
      << *answer;
  // One skipped mount point gives two failures: its own, with the full path, and one for the
  // selected folder that still holds it, by name alone.
  EXPECT_NE(answer->find(R"("failed_items":[")" + sel +
                         R"x(/mnt: Device or resource busy (os error 16)","sel: Item is still present after delete"])x"),
            std::string::npos)
      << *answer;
  EXPECT_TRUE(answer->ends_with("\ninside")) << *answer;
}

TEST_F(PermanentDelete, AReadOnlyTreeGoesButAReadOnlyFolderOutsideStaysAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the permission override to drop";
  // A tree of read-only folders and files in a folder that may be written.
  fs::create_directories(dir_.path() / "open" / "tree" / "sub");
  tx::test::write_file(dir_.path() / "open" / "tree" / "sub" / "f", "f");
  tx::test::write_file(dir_.path() / "open" / "tree" / "g", "g");
  for (const char* file : {"open/tree/sub/f", "open/tree/g"}) fs::permissions(at(file), fs::perms(0444));
  for (const char* folder : {"open/tree/sub", "open/tree"}) fs::permissions(at(folder), fs::perms(0555));
  // A read-only tree and a link that leads nowhere, in a read-only folder
  // outside the selection.
  fs::create_directories(dir_.path() / "closed" / "tree");
  tx::test::write_file(dir_.path() / "closed" / "tree" / "f", "f");
  fs::create_symlink(dir_.path() / "nowhere", dir_.path() / "closed" / "dangling");
  fs::permissions(at("closed/tree/f"), fs::perms(0444));
  fs::permissions(at("closed/tree"), fs::perms(0555));
  // The delete's thread still owns these entries, so it may change their modes even without the
  // override. What it lacks is leave to write in this folder, and removing an entry requires that
  // of the folder holding it.
  fs::permissions(at("closed"), fs::perms(0555));

  // Two questions are expected for three sources: the first source must go without asking, and the
  // other two are refused one after the other.
  auto run = start({at("open/tree"), at("closed/tree"), at("closed/dangling")}, true);
  const json::Value first = answer_with("skip");
  const json::Value second = answer_with("skip");
  const auto outcome = tx::test::get_within(run, "the permanent delete's outcome");
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(first["error"], "Access denied");
  EXPECT_EQ(first["source_path"], at("closed/tree"));
  EXPECT_EQ(second["item_name"], "dangling");
  EXPECT_EQ(outcome->failed_items,
            (std::vector<std::string>{at("closed/tree") + ": Access denied",
                                      at("closed/dangling") + ": Access denied",
                                      "tree: Item is still present after delete",
                                      "dangling: Item is still present after delete"}));
  // Four from open/tree (the folder, sub, f and g) and the one file in closed/tree. The four
  // failures match the list above, where each skipped source appears once as refused and once as
  // still present.
  EXPECT_EQ(outcome->files_processed, 5u);
  EXPECT_EQ(outcome->files_failed, 4u);
  EXPECT_FALSE(fs::exists(at("open/tree")));
  // The read-only tree lost its content although the folder itself had to stay, because only the
  // removal of "tree" needs write access to "closed".
  EXPECT_EQ(tx::test::names_in(at("closed/tree")), std::vector<std::string>{});
  EXPECT_EQ(mode_of(at("closed")), 0555u) << "outside the selection";
}

// One answer to the question and the result it must lead to. A skip lets the delete run on to the
// folders above, while an abort ends it with the held file as the sole failure.
struct InUseCase {
  std::string answer;
  bool cancelled;
  std::uint64_t files_failed;
};

class PermanentDeleteInUse : public PermanentDelete,
                             public ::testing::WithParamInterface<InUseCase> {};

TEST_P(PermanentDeleteInUse, AFileHeldForWritingIsAskedAboutWithItsHolders) {
  const InUseCase& c = GetParam();
  fs::create_directories(dir_.path() / "sel" / "sub");
  tx::test::write_file(dir_.path() / "sel" / "sub" / "held", "held");
  tx::test::write_file(dir_.path() / "sel" / "free", "free");
  // Declared before the run, so it is destroyed after it and the file stays held for the whole
  // delete.
  const tx::test::HolderProcess holder(at("sel/sub/held"), tx::test::Hold::WriteOpen);

  auto run = start({at("sel")});
  const json::Value question = answer_with(c.answer);
  const auto outcome = tx::test::get_within(run, "the permanent delete's outcome");
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(question["error"], "Item is in use by another program");
  EXPECT_EQ(question["item_name"], "held");
  EXPECT_EQ(question["prompt_kind"], "sharing_violation");
  EXPECT_EQ(question["reason_code"], "sharing_violation");
  EXPECT_EQ(question["choices"], json::Value::parse(R"(["retry","skip","skip_all","abort"])"));
  // Stops the test here if the list is not exactly one long, since the next lines read its first
  // element.
  ASSERT_EQ(question["locking_processes"].size(), 1u);
  EXPECT_EQ(question["locking_processes"][0]["pid"], holder.pid());
  EXPECT_EQ(question["locking_processes"][0]["name"], "tx-holder");
  const std::string failure = at("sel/sub/held") + ": Item is in use by another program";
  // Only the first entry is compared, because what follows it depends on the answer.
  EXPECT_EQ(outcome->failed_items.front(), failure);
  EXPECT_EQ(outcome->user_cancelled, c.cancelled);
  EXPECT_EQ(outcome->files_failed, c.files_failed);
  EXPECT_TRUE(fs::exists(at("sel/sub/held")));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, PermanentDeleteInUse,
    ::testing::Values(
        // The folders above the skipped file are not attempted: each counts
        // as failed, and the selected one is reported as still there.
        InUseCase{.answer = "skip", .cancelled = false, .files_failed = 3},
        InUseCase{.answer = "abort", .cancelled = true, .files_failed = 1}));

TEST_F(PermanentDelete, ChangesBetweenTheListingAndTheRemovalAreMetOneByOne) {
  fs::create_directories(dir_.path() / "sel" / "grows");
  tx::test::write_file(dir_.path() / "sel" / "swapped", "file");
  tx::test::write_file(dir_.path() / "sel" / "vanishes", "file");
  // Paused before the start, so the delete halts at a point the test can wait for. The changes
  // below must come after the listing: "swapped" has to be listed as a file and "new" not at all.
  control_.paused().store(true);
  auto run = start({at("sel")});
  ASSERT_TRUE(operations::test::eventually([&] { return !payloads("operation-paused-ack").empty(); }));
  tx::test::write_file(dir_.path() / "sel" / "grows" / "new", "new");
  fs::remove(at("sel/swapped"));
  fs::create_directory(at("sel/swapped"));
  fs::remove(at("sel/vanishes"));
  control_.paused().store(false);

  std::vector<std::string> errors;
  // The test does not rely on which of the two questions comes first: each is answered by its
  // error text, and the errors are sorted before the comparison. The file that vanished raises no
  // question.
  for (int asked = 0; asked < 2; ++asked) {
    answer_next([&](const json::Value& question) {
      errors.push_back(question["error"].get<std::string>());
      // A retry is enough for the folder that grew: "new" and then "grows" are removed. The
      // swapped entry is skipped, so it remains and keeps "sel" in place.
      return question["error"] == "Directory is not empty" ? "retry" : "skip";
    });
  }
  const auto outcome = tx::test::get_within(run, "the permanent delete's outcome");
  ASSERT_TRUE(outcome) << outcome.error().text();
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{"Directory is not empty",
                                              "Item type changed during permanent delete"}));
  EXPECT_EQ(outcome->failed_items,
            (std::vector<std::string>{at("sel/swapped") + ": Item type changed during permanent delete",
                                      "sel: Item is still present after delete"}));
  // "vanishes", "new" and "grows" went; "sel" was blocked.
  EXPECT_EQ(outcome->files_processed, 3u);
  EXPECT_EQ(outcome->files_failed, 2u);
  EXPECT_EQ(tx::test::names_in(at("sel")), std::vector<std::string>{"swapped"});
}

// A regular file is proven free by one lease; what the lease cannot prove
// still gets the full check: a file swapped for a link is not followed and
// fails as a changed type, and a file another process only reads goes.
TEST_F(PermanentDelete, AFileTheLeaseCannotProveFreeGetsTheFullCheck) {
  fs::create_directories(dir_.path() / "sel");
  tx::test::write_file(dir_.path() / "sel" / "becomes-link", "file");
  tx::test::write_file(dir_.path() / "sel" / "read-elsewhere", "file");
  tx::test::write_file(dir_.path() / "kept", "target");
  // An open for reading does not stop Linux from unlinking a file, so this one is expected to go
  // without a question.
  const tx::test::HolderProcess reader(at("sel/read-elsewhere"), tx::test::Hold::ReadOpen);
  control_.paused().store(true);
  auto run = start({at("sel")});
  ASSERT_TRUE(operations::test::eventually([&] { return !payloads("operation-paused-ack").empty(); }));
  fs::remove(at("sel/becomes-link"));
  fs::create_symlink(at("kept"), at("sel/becomes-link"));
  control_.paused().store(false);

  // The swapped link is the only question answered here. A second one would leave the delete
  // waiting and no outcome to collect.
  const json::Value question = answer_with("skip");
  const auto outcome = tx::test::get_within(run, "the permanent delete's outcome");
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(question["error"], "Item type changed during permanent delete");
  EXPECT_EQ(question["item_name"], "becomes-link");
  EXPECT_EQ(outcome->files_processed, 1u);  // the file only read elsewhere
  EXPECT_EQ(tx::test::names_in(at("sel")), std::vector<std::string>{"becomes-link"});
  EXPECT_EQ(tx::test::read_file(at("kept")), "target");
}

// Plain files removed on other threads change nothing anyone sees: the
// questions come in the same order, with the same outcome, as when the
// delete's thread works alone.
TEST_F(PermanentDelete, FilesRemovedBesideTheDeleteKeepItsOrderAndOutcome) {
  std::vector<std::string> first_questions;
  std::string first_outcome;
  // The round without helpers comes first and sets the reference for the rounds with 1 and 3. The
  // question counter is not reset, so the second round waits for questions three and four.
  for (const unsigned helpers : {0U, 1U, 3U}) {
    SCOPED_TRACE(helpers);
    helpers_ = helpers;
    make_wide_tree(dir_.path() / "sel", 3, 300);
    // Each holder keeps one file in a different folder, so d0 and d2 survive with it and only d1
    // can be removed. Both are released at the end of the round.
    const tx::test::HolderProcess early(at("sel/d2/f250"), tx::test::Hold::WriteOpen);
    const tx::test::HolderProcess late(at("sel/d0/f7"), tx::test::Hold::WriteOpen);
    auto run = start({at("sel")});
    std::vector<std::string> questions;
    for (int asked = 0; asked < 2; ++asked)
      questions.push_back(answer_with("skip")["source_path"].get<std::string>());
    const auto outcome = tx::test::get_within(run, "the permanent delete's outcome");
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(outcome->files_processed, 899u);  // the other 898 files, and folder d1
    EXPECT_EQ(tx::test::names_in(at("sel")), (std::vector<std::string>{"d0", "d2"}));
    if (helpers == 0) {
      first_questions = questions;
      first_outcome = json::to_text(*outcome);
    } else {
      EXPECT_EQ(questions, first_questions);
      EXPECT_EQ(json::to_text(*outcome), first_outcome);
    }
    // Removes the two held files and their folders, so the next round builds the same tree under
    // the same paths. The outcomes are compared as text and contain those paths.
    fs::remove_all(at("sel"));
  }
}

// An abort may find a few files below the asked one already removed by the
// other threads: the outcome counts exactly what is gone.
TEST_F(PermanentDelete, AnAbortCountsTheFilesThatAreGone) {
  helpers_ = 3;
  make_wide_tree(dir_.path() / "sel", 1, 600);
  const tx::test::HolderProcess holder(at("sel/d0/f300"), tx::test::Hold::WriteOpen);
  auto run = start({at("sel")});
  answer_with("abort");
  const auto outcome = tx::test::get_within(run, "the permanent delete's outcome");
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_TRUE(outcome->user_cancelled);
  EXPECT_EQ(outcome->files_failed, 1u);
  // How many files the helpers removed before the abort varies from run to run, so the expected
  // count is taken from the folder. With 250 files left, for example, the outcome must report 350.
  const std::size_t left = tx::test::names_in(at("sel/d0")).size();
  EXPECT_EQ(outcome->files_processed, 600u - left);
  EXPECT_TRUE(fs::exists(at("sel/d0/f300")));
}

// The other threads wait while the delete is paused, and stop at its cancel.
TEST_F(PermanentDelete, APausedDeleteHoldsTheOtherThreadsAndItsCancelStopsThem) {
  helpers_ = 3;
  make_wide_tree(dir_.path() / "sel", 2, 400);
  control_.paused().store(true);
  auto run = start({at("sel")});
  ASSERT_TRUE(operations::test::eventually([&] { return !payloads("operation-paused-ack").empty(); }));
  // The pause is never lifted, so the cancel alone has to bring the delete out of its wait.
  control_.cancel();
  const auto outcome = tx::test::get_within(run, "the permanent delete's outcome");
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_TRUE(outcome->user_cancelled);
  EXPECT_EQ(outcome->files_processed, 0u);
  // Two folders of 400 files, all still there. The folders are read after the outcome has arrived,
  // so a file removed by a helper during the pause would show.
  EXPECT_EQ(tx::test::names_in(at("sel/d0")).size() + tx::test::names_in(at("sel/d1")).size(), 800u);
}

TEST_F(PermanentDelete, ACancelBeforeTheDeletionLeavesEverything) {
  tx::test::write_file(dir_.path() / "f", "f");
  control_.cancel();
  const auto outcome = run_delete({at("f")});
  ASSERT_TRUE(outcome);
  // A cancel is reported as an outcome and not as an error, with nothing processed and nothing
  // failed. The whole text is compared, so field names and their order count too.
  EXPECT_EQ(json::to_text(*outcome),
            R"({"completed_sources":null,"success":false,"message":"Operation cancelled by user","files_processed":0,)"
            R"("files_failed":0,"partial_success":false,"failed_items":[],"user_cancelled":true})");
  EXPECT_TRUE(fs::exists(at("f")));
}

TEST_F(PermanentDelete, AListingThatFailsEndsTheDeleteBeforeAnythingGoes) {
  tx::test::write_file(dir_.path() / "f", "f");
  // The good source is given first on purpose: it is still there afterwards only if every source
  // is listed before the first removal.
  const auto outcome = run_delete({at("f"), at("missing")});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "Could not prepare permanent delete for " + at("missing") +
                                        ": No such file or directory (os error 2)");
  EXPECT_TRUE(fs::exists(at("f")));
}

TEST_F(PermanentDelete, AClosingApplicationEndsTheDeleteAtTheNextItem) {
  tx::test::write_file(dir_.path() / "f", "f");
  // Set before the start, so the very first item meets it. Unlike a cancel, closing comes back as
  // an error without an outcome.
  registry_.store_close_state(operations::AppCloseState::CloseCommitted);
  const auto outcome = run_delete({at("f")});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "Application is closing");
  EXPECT_TRUE(fs::exists(at("f")));
}

// There are three forms. Without failures the processed count is left out, a single failure is
// quoted after the count, and of several only the first is quoted and marked as such.
TEST(DeleteSummary, CountsItsFailures) {
  const std::vector<std::string> one{"/a: Access denied"};
  const std::vector<std::string> two{"/a: Access denied", "/b: Directory is not empty"};
  EXPECT_EQ(format_delete_summary("Delete", 4, {}), "Delete completed");
  EXPECT_EQ(format_delete_summary("Delete", 4, one),
            "Delete completed with 1 failure after processing 4 item(s): /a: Access denied");
  EXPECT_EQ(format_delete_summary("Delete", 0, two),
            "Delete completed with 2 failures after processing 0 item(s). First failure: /a: Access denied");
}

}  // namespace
}  // namespace tx::fileops
