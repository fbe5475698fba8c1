// The copy run over plans made by hand: the bounded failure lines, skipped
// folder subtrees, folders in `completed_sources`, files prepared ahead
// under a pause, and the free-space check with its question.
#include <gtest/gtest.h>

#include <thread>

#include "fileops/copy_run.h"
#include "fileops/file_preparation_window.h"
#include "fileops/free_space.h"
#include "fileops/source_snapshot.h"
#include "operations/operations_fixture.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "test_support/wait_deadline.h"

namespace tx::fileops {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using operations::test::eventually;
using operations::test::OperationsWorld;

// Plans are built by hand and run against real folders under dir_, so a test can describe trees
// that no scan of a disk would yield, such as a folder without its end. Questions the run asks are
// answered through the registry's commands.
class CopyRun : public ::testing::Test, public OperationsWorld {
 protected:
  // Every call registers "copy-9", and the result is dereferenced unchecked, so a test that runs
  // two copies unregisters the id in between.
  CopyRunRequest request(bool skip_existing = false) {
    return {.app = app(), .registry = registry_, .op_id = "copy-9",
            .control = *registry_.register_operation_control("copy-9"),
            .skip_existing = skip_existing};
  }
  // Entries whose sources are not checked again (as for unreadable ones).
  static CopyPlanEntry entry(CopyPlanEntryKind tag, std::string source, std::string destination,
                             std::uint64_t size = 0) {
    // The snapshot is made up from the arguments and nothing is read from disk, so the source need
    // not exist. Start and end of a folder both count as directories.
    return {tag, SpecialEntryKind::None, std::move(source), std::move(destination),
            {.size = size, .mode = 0755, .is_directory = tag != CopyPlanEntryKind::File}};
  }
  tx::test::TempDir dir_;
};

// The last two arguments of each skip are bytes and items. 130 single files and a folder of 170
// items make 300 failures, and 130 bytes plus 5 make 135.
TEST_F(CopyRun, ThreeHundredFailuresListTheFirst128AndCountTheRest) {
  auto state_request = request();
  CopyRunState state(app(), registry_, "copy-9", state_request.control);
  for (int n = 0; n < 130; ++n) record_copy_skipped(state, "/s/" + std::to_string(n), "gone", 1, 1);
  record_copy_skipped(state, "/s/folder", "gone", 5, 170);
  const records::FileOperationOutcome outcome = make_copy_summary(state);
  // 128 lines of their own and one closing line. That line counts items, not calls: 300 less the
  // 128 listed leaves 172, two files and the folder's 170 items.
  ASSERT_EQ(outcome.failed_items.size(), 129u);
  EXPECT_EQ(outcome.failed_items[127], "/s/127: gone");
  EXPECT_EQ(outcome.failed_items[128], "172 additional failed item(s) omitted");
  EXPECT_EQ(outcome.files_failed, 300u);
  EXPECT_EQ(outcome.message,
            "Copy completed with 300 failures after processing 0 item(s). First failure: /s/0: gone");
  // Skipped bytes count as done, so progress can still reach the total when items fail.
  EXPECT_EQ(state.bytes_done, 135u);
}

// The source tree is never created: once the folder fails, its 199 files are passed over without
// being opened.
TEST_F(CopyRun, AFolderThatCannotBePreparedSkipsItsWholeSubtreeAsOneLine) {
  const fs::path in = dir_.path() / "in";
  const fs::path out = dir_.path() / "out";
  fs::create_directories(out);
  // A regular file holds the folder's name, so the folder cannot be made there.
  tx::test::write_file(out / "folder", "a file where the folder would go");
  LocalCopyPlan plan;
  plan.entries.push_back(entry(CopyPlanEntryKind::FolderStart, in / "folder", out / "folder"));
  for (int n = 0; n < 199; ++n) {
    const std::string name = "f" + std::to_string(n);
    plan.entries.push_back(entry(CopyPlanEntryKind::File, in / "folder" / name, out / "folder" / name, 2));
  }
  plan.entries.push_back(entry(CopyPlanEntryKind::FolderEnd, in / "folder", out / "folder"));
  // The folder and its 199 files; the end entry is no item of its own. 199 files of 2 bytes give
  // the 398 below.
  plan.item_count = 200;
  plan.total_bytes = 398;
  auto run = run_copy_operation(request(/*skip_existing=*/true), std::move(plan));
  ASSERT_TRUE(run) << run.error().text();
  const std::string line = (in / "folder").string() + ": Destination could not be prepared";
  // Only the folder is named. Its files appear in the count alone: 200 failures less the one line
  // leave 199.
  EXPECT_EQ(run->outcome.failed_items,
            (std::vector<std::string>{line, "199 additional failed item(s) omitted"}));
  EXPECT_EQ(run->outcome.files_failed, 200u);
  EXPECT_EQ(run->outcome.message,
            "Copy completed with 200 failures after processing 0 item(s). First failure: " + line);
}

// The folder's end entry marks where skipping stops. When the plan runs out before it, the whole
// run fails with an error instead of returning a summary with failed items.
TEST_F(CopyRun, APlanThatEndsInsideASkippedFolderEndsTheRun) {
  const fs::path out = dir_.path() / "out";
  fs::create_directories(out);
  tx::test::write_file(out / "folder", "file");
  LocalCopyPlan plan;
  plan.entries.push_back(entry(CopyPlanEntryKind::FolderStart, "/in/folder", out / "folder"));
  auto run = run_copy_operation(request(true), std::move(plan));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().text(), "Copy plan ended before a skipped directory subtree was complete");
}

// Gives its entries, then fails as a damaged plan file does.
class FailingAfter final : public CopyPlanSource {
 public:
  explicit FailingAfter(std::vector<CopyPlanEntry> entries) : entries_(std::move(entries)) {}
  // The pointer leads into entries_, which is not changed after construction, so earlier entries
  // stay valid. At the end the position does not move, so every further call fails again.
  Result<const CopyPlanEntry*> advance() override {
    if (next_ == entries_.size()) return fail_text(ErrorKind::Corrupt, "damaged plan");
    return &entries_[next_++];
  }

 private:
  std::vector<CopyPlanEntry> entries_;
  std::size_t next_ = 0;
};

// Looking ahead may meet damage long before the copy gets there. The entries ahead of the damage
// must still be copied, so the failure is held back until advance() comes to it.
TEST(PlanLookahead, ReadingAheadKeepsOrderAndADamagedPlanFailsOnlyWhereTheRunReachesIt) {
  std::vector<CopyPlanEntry> entries(3);
  for (std::size_t n = 0; n < entries.size(); ++n) entries[n].source = "/s/" + std::to_string(n);
  FailingAfter source(entries);
  PlanLookahead plan(source);
  // Positions count from the start of the plan, not from the run's place in it; this call makes
  // the lookahead read entries 0 to 2 from the source.
  ASSERT_NE(plan.peek(2), nullptr);
  EXPECT_EQ(plan.peek(2)->source, "/s/2");
  EXPECT_EQ(plan.peek(3), nullptr);  // past the damage: nothing to look at, no failure yet
  for (std::size_t n = 0; n < entries.size(); ++n) {
    auto entry = plan.advance();
    // Two separate checks: the read succeeded, and it gave an entry rather than a null pointer.
    ASSERT_TRUE(entry && *entry);
    EXPECT_EQ((*entry)->source, "/s/" + std::to_string(n));
    // The position is that of the entry just handed out, so it is 0 after the first advance.
    EXPECT_EQ(plan.position(), n);
  }
  EXPECT_EQ(plan.peek(0), nullptr);  // behind the run
  // The fourth advance reaches the damage that peek(3) had already met, and only now is it
  // reported.
  auto failed = plan.advance();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "damaged plan");
}

TEST_F(CopyRun, CompletedFoldersAreListedOnlyWhenNothingFailed) {
  const fs::path in = dir_.path() / "in";
  const fs::path out = dir_.path() / "out";
  fs::create_directories(in / "folder");
  tx::test::write_file(in / "folder" / "a", "a");
  LocalCopyPlan plan;
  plan.entries.push_back(entry(CopyPlanEntryKind::FolderStart, in / "folder", out / "folder"));
  plan.entries.push_back(entry(CopyPlanEntryKind::File, in / "folder" / "a", out / "folder" / "a", 1));
  // This file is never written to disk, so copying it must fail and raise a question.
  plan.entries.push_back(entry(CopyPlanEntryKind::File, in / "folder" / "gone", out / "folder" / "gone"));
  plan.entries.push_back(entry(CopyPlanEntryKind::FolderEnd, in / "folder", out / "folder"));
  plan.item_count = 3;
  auto lean = plan;
  // Drops the missing file, index 2, which leaves a plan whose every source exists.
  lean.entries.erase(lean.entries.begin() + 2);

  auto whole = run_shell_copy_and_collect(request(), std::move(lean));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->completed_sources,
            (std::vector<std::string>{in / "folder", in / "folder" / "a"}));

  registry_.unregister_operation("copy-9");
  // Takes away the first run's copies, so that the second run meets no existing files and its only
  // question is about the missing source.
  fs::remove_all(out);
  clock_->make_prompt_waits_need_signal();
  // The copy blocks on its question until this thread answers, so it cannot run here.
  auto partial = std::async(std::launch::async, [&] { return run_shell_copy_and_collect(request(), plan); });
  wait_until_asked();
  EXPECT_EQ(run("respond_operation_prompt", {{"opId", "copy-9"}, {"choice", "skip"}}), "ok null");
  auto outcome = tx::test::get_within(partial, "the copy's outcome after the skip");
  ASSERT_TRUE(outcome);
  // The file that was copied is listed, but not its folder: a folder listed as complete would hide
  // that something inside it is missing.
  EXPECT_EQ(outcome->completed_sources, std::vector<std::string>{in / "folder" / "a"});
  EXPECT_TRUE(outcome->partial_success);
}

// While the operation is paused the preparing threads open nothing; once it
// goes on they prepare every file handed out, and the ones never taken
// leave neither a name nor an open file behind.
TEST_F(CopyRun, APauseHoldsPreparationAndFilesNotTakenLeaveNoTrace) {
  const fs::path in = dir_.path() / "in";
  const fs::path out = dir_.path() / "out";
  fs::create_directories(in);
  fs::create_directories(out);
  std::vector<CopyPlanEntry> entries;
  for (int n = 0; n < 6; ++n) {
    const std::string name = "f" + std::to_string(n);
    tx::test::write_file(in / name, "data " + name);
    // Taken after the file is written, so that it describes the source as the preparing thread
    // will find it.
    auto snapshot = read_source_snapshot(in / name);
    ASSERT_TRUE(snapshot);
    entries.push_back({CopyPlanEntryKind::File, SpecialEntryKind::None, in / name, out / name, *snapshot});
  }
  auto run_request = request();
  CopyRunState state(app(), registry_, "copy-9", run_request.control);
  // Set before the window exists, so no preparing thread can open a file ahead of the pause.
  run_request.control.paused().store(true);
  {
    // The window works on the plan and the plan on the source, so they are declared in this order
    // and destroyed in reverse. The end of this block destroys the window while the files nobody
    // took are still prepared.
    InMemoryPlanSource source(entries);
    PlanLookahead plan(source);
    FilePreparationWindow window(state, plan);
    // Read before any file is handed out, so that a higher count below comes from a thread waiting
    // in the pause.
    const int sleeps = clock_->sleeps();
    window.look_ahead(0);
    // A preparing thread waits in the pause: it looked at it before opening.
    EXPECT_TRUE(eventually([&] { return clock_->sleeps() > sleeps; })) << "a preparing thread at the pause";
    EXPECT_EQ(tx::test::unnamed_files_open_in(out), 0u);
    run_request.control.paused().store(false);
    // All six are prepared but have no name in the folder yet; a name appears only on publishing.
    EXPECT_TRUE(eventually([&] { return tx::test::unnamed_files_open_in(out) == 6; }));
    std::optional<PreparedFile> first = window.take(0);
    ASSERT_TRUE(first);
    ASSERT_TRUE(publish_prepared_file(*first, PublishMode::KeepExisting));
    EXPECT_EQ(tx::test::read_file(out / "f0"), "data f0");
  }
  // Five prepared files were never taken, and none of them may still be open once the window is
  // gone.
  EXPECT_EQ(tx::test::unnamed_files_open_in(out), 0u);
  EXPECT_EQ(tx::test::names_in(out), std::vector<std::string>{"f0"});
}

// One row of the table: what is needed, what the probe reports, how the question is answered, and
// what should come of it. A row with an answer must also have free_first, because the expected
// prompt prints it.
struct SpaceCase {
  std::string name;
  std::uint64_t required;
  std::optional<std::uint64_t> free_first;
  std::optional<std::uint64_t> free_after;  // after a retry, when one is answered
  std::string answer;                       // empty: no question
  bool goes_on;
  int probes;
};

class FreeSpace : public ::testing::TestWithParam<SpaceCase>, public OperationsWorld {};

TEST_P(FreeSpace, GoesOnOnlyWithRoomOrWhenItCannotTell) {
  const SpaceCase& c = GetParam();
  tx::test::TempDir destination;
  ASSERT_TRUE(registry_.register_operation_control("copy-5"));
  int probes = 0;
  const FreeSpaceProbe probe = [&](const std::string&) {
    // The first call gives the space before the question; any later call gives the space after a
    // retry.
    return ++probes == 1 ? c.free_first : c.free_after;
  };
  clock_->make_prompt_waits_need_signal();
  // A check that asks does not return until it is answered, which happens on this thread.
  auto checked = std::async(std::launch::async, [&] {
    return ensure_destination_free_space(
        app(), registry_,
        {.op_id = "copy-5", .operation = "copy", .label = "movie.mkv",
         .required_bytes = c.required, .destination = destination.path().string()},
        probe);
  });
  if (!c.answer.empty()) {
    wait_until_asked();
    // Compared as text, so the order of the keys is part of what is checked.
    EXPECT_EQ(payloads("op-prompt").front(),
              R"({"op_id":"copy-5","operation":"copy","item_name":"movie.mkv","error":"Insufficient disk space","choices":["retry","abort"],"reason_code":"insufficient_space","required_bytes":)" +
                  std::to_string(c.required) + R"(,"available_bytes":)" + std::to_string(*c.free_first) +
                  R"(,"destination_path":")" + destination.path().string() + R"("})");
    EXPECT_EQ(run("respond_operation_prompt", {{"opId", "copy-5"}, {"choice", c.answer}}), "ok null");
  }
  EXPECT_EQ(tx::test::get_within(checked, "the free-space check's answer"), c.goes_on);
  // Separates a decision made on a fresh reading from one that reuses the old figure.
  EXPECT_EQ(probes, c.probes);
  EXPECT_EQ(payloads("op-prompt").size(), c.answer.empty() ? 0u : 1u);
}

// 100 free for 100 needed is enough, while 99 brings up the question. A retry probes again and
// goes on with 500; an abort stops without a second probe. Nothing to write needs no probe, and an
// unknown amount lets the copy go on.
INSTANTIATE_TEST_SUITE_P(
    Table, FreeSpace,
    ::testing::Values(SpaceCase{"NothingToWrite", 0, 0, 0, "", true, 0},
                      SpaceCase{"ExactlyEnough", 100, 100, 0, "", true, 1},
                      SpaceCase{"CannotTell", 100, std::nullopt, 0, "", true, 1},
                      SpaceCase{"RoomMadeThenRetried", 100, 99, 500, "retry", true, 2},
                      SpaceCase{"GivenUp", 100, 99, 500, "abort", false, 1}),
    [](const auto& info) { return info.param.name; });

// The need is the largest possible and the probe would report nothing free, so the check can pass
// only by not probing a folder that does not exist.
TEST_F(CopyRun, AFreeSpaceCheckOfAFolderNotMadeYetGoesOn) {
  int probes = 0;
  EXPECT_TRUE(ensure_destination_free_space(
      app(), registry_,
      {.op_id = "copy-5", .operation = "copy", .label = "x", .required_bytes = ~0ULL,
       .destination = (dir_.path() / "not-yet").string()},
      [&](const std::string&) { return ++probes, std::optional<std::uint64_t>(0); }));
  EXPECT_EQ(probes, 0);
  // The real probe, on a folder that does exist; a missing answer becomes 0 and fails the
  // comparison.
  EXPECT_GT(available_bytes(dir_.path().string()).value_or(0), 0u);
}

}  // namespace
}  // namespace tx::fileops
