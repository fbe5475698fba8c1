// The progress sink of one item's run: byte progress spread over the run's
// share, failures kept per item key, the current item as a folder's delete
// and a new item's failure leave it, and pause and cancel at the points
// where the sink may stop the engine.
#include <gtest/gtest.h>

#include <future>

#include "fileops/shell_error_text.h"
#include "fileops/shell_progress_sink.h"
#include "operations/operations_fixture.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "test_support/wait_deadline.h"

namespace tx::fileops {
namespace {

using operations::test::OperationsWorld;
using operations::test::eventually;

// The OperationsWorld base is built before the members, so registry_ exists when the constructor
// registers "move-1". state_ then holds that same control, which is why a pause, resume or cancel
// made through registry_ by id reaches the calls on sink_.
class Sink : public ::testing::Test, public OperationsWorld {
 protected:
  Sink() : state_(app(), "move-1", "move", *registry_.register_operation_control("move-1")) {}

  // Keeps the order in which the state hands the failures over, so tests can check the order of
  // the keys through the texts alone.
  std::vector<std::string> failure_texts() {
    std::vector<std::string> texts;
    for (const SinkFailure& failure : state_.take_item_failures()) texts.push_back(failure.message.text());
    return texts;
  }

  ShellProgressState state_;
  // Declared after state_ because members are initialised in declaration order and the sink is
  // built from the state.
  ShellProgressSink sink_{state_};
  tx::test::TempDir dir_;
};

// First the state before the report, then the two counters passed to update_progress, then the two
// figures expected afterwards.
struct ByteCase {
  std::string name;
  std::uint64_t item_bytes, bytes_total, bytes_base, file_total;
  std::uint64_t work_total, work_so_far;
  std::uint64_t bytes_copied, file_copied;
};

// The span is the item's size, cut to what the total leaves above the base. Half way: min(100,
// 1000 - 300) = 100, times 5/10 gives 50, so 350 is shown, and the file shows 40 * 5/10 = 20. For
// the 500-byte item only 1000 - 800 = 200 remain, so it ends at 1000.
TEST_F(Sink, SpreadsTheWorkOverTheRunsShareOfTheBytes) {
  const std::vector<ByteCase> cases = {
      {"no work total: back to the base", 100, 1000, 300, 40, 0, 5, 300, 7},
      {"all work done: base plus the span, the file whole", 100, 1000, 300, 40, 7, 7, 400, 40},
      {"half way", 100, 1000, 300, 40, 10, 5, 350, 20},
      {"a base past the total: no span", 100, 1000, 1200, 0, 10, 10, 1200, 7},
      {"an item larger than what remains: never past the total", 500, 1000, 800, 0, 10, 10, 1000, 7},
      {"no current file: its figure stays", 100, 1000, 0, 0, 10, 10, 100, 7},
  };
  for (const ByteCase& c : cases) {
    state_.item_bytes = c.item_bytes;
    state_.bytes_total = c.bytes_total;
    state_.bytes_base = c.bytes_base;
    // Starts 50 above the base, so the row without a work total passes only if the report really
    // writes the base back: 350 must become 300.
    state_.bytes_copied = c.bytes_base + 50;
    state_.current_file_bytes_total = c.file_total;
    // The 7 marks an untouched figure: rows that expect 7 show that the report left the file's
    // count alone.
    state_.current_file_bytes_copied = 7;
    EXPECT_EQ(sink_.update_progress(c.work_total, c.work_so_far), SinkAnswer::Continue) << c.name;
    EXPECT_EQ(state_.bytes_copied.load(), c.bytes_copied) << c.name;
    EXPECT_EQ(state_.current_file_bytes_copied.load(), c.file_copied) << c.name;
  }
}

// 2^40 bytes times a counter of 2^30 is 2^70, which wraps to 0 in 64 bits, so a plain product
// would make the bar fall back. The total of 2^41 leaves room for the whole item.
TEST_F(Sink, AHugeItemNeverShowsFewerBytesForALargerCounter) {
  state_.item_bytes = 1ULL << 40;
  state_.bytes_total = 1ULL << 41;
  std::uint64_t last = 0;
  for (std::uint64_t so_far : {1ULL << 20, 1ULL << 30, 3ULL << 30, 1ULL << 32}) {
    sink_.update_progress(1ULL << 32, so_far);
    EXPECT_GE(state_.bytes_copied.load(), last) << so_far;
    last = state_.bytes_copied.load();
  }
  // The product stops at UINT64_MAX and is divided afterwards, so the result is too small but does
  // not wrap.
  EXPECT_EQ(saturating_scale(UINT64_MAX, 2, 4), UINT64_MAX / 4);
}

// The second failure of a replaces the first, and the success of b removes its failure. "/s/a"
// sorts before "c", the name standing in for the missing path.
TEST_F(Sink, KeepsTheLatestFailurePerItemAndForgetsOneThatLaterSucceeded) {
  const ShellItem a{"/s/a", "a"};
  const ShellItem b{"/s/b", "b"};
  const ShellItem nameless{std::nullopt, "c"};
  sink_.post_copy_item(&a, {code_value(ShellErrorCode::AccessDenied), {}});
  sink_.post_copy_item(&a, {code_value(ShellErrorCode::SharingViolation), {}});
  sink_.post_move_item(&b, {code_value(ShellErrorCode::AccessDenied), {}});
  sink_.post_move_item(&b, ItemResult::done());
  sink_.post_delete_item(&nameless, item_result_of(Error::from_errno(ENOSPC)));
  // In key order: the path where there is one, else the name.
  EXPECT_EQ(failure_texts(), (std::vector<std::string>{"a: Item is in use by another program",
                                                       "c: No space left on device (os error 28)"}));
  // Of the five calls only the success of b counts as done.
  EXPECT_EQ(state_.files_done.load(), 1u);
}

// With no current item the text has no name in front. The success at the end does not remove the
// failure filed under report.txt.
TEST_F(Sink, ANewItemThatFailsIsFiledUnderTheCurrentItem) {
  sink_.post_new_item({code_value(ShellErrorCode::AccessDenied), {}});
  set_progress_current_item(state_, "report.txt");
  sink_.post_new_item({code_value(ShellErrorCode::AlreadyExists), {}});
  sink_.post_new_item(ItemResult::done());
  EXPECT_EQ(failure_texts(),
            (std::vector<std::string>{"Access denied",
                                      "report.txt: Destination already contains an item with that name"}));
}

TEST_F(Sink, AFolderBeingDeletedStaysTheCurrentItem) {
  std::filesystem::create_directories(dir_.path() / "folder");
  tx::test::write_file(dir_.path() / "folder" / "inner.txt", std::string(5000, 'x'));
  const ShellItem folder = shell_item_of_path((dir_.path() / "folder").string());
  const ShellItem inner = shell_item_of_path((dir_.path() / "folder" / "inner.txt").string());
  sink_.pre_delete_item(&folder);
  sink_.pre_delete_item(&inner);
  // The inner file's Pre call came last, yet the folder's name stays.
  EXPECT_EQ(state_.current_item, "folder");

  // A copy starts each item: a folder has no byte size, a file its own.
  sink_.pre_copy_item(&inner);
  EXPECT_EQ(state_.current_item, "inner.txt");
  EXPECT_EQ(state_.current_file_bytes_total.load(), 5000u);
  sink_.pre_copy_item(&folder);
  EXPECT_EQ(state_.current_item, "folder");
  EXPECT_EQ(state_.current_file_bytes_total.load(), 0u);
  // A completed item keeps the current name (the next Pre call replaces it).
  sink_.post_copy_item(&folder, ItemResult::done());
  EXPECT_EQ(state_.current_item, "folder");
}

TEST_F(Sink, ACancelStopsEveryPreCallAndTheProgressReports) {
  state_.control.cancel();
  const ShellItem item{"/s/a", "a"};
  EXPECT_EQ(sink_.pre_copy_item(&item), SinkAnswer::Abort);
  EXPECT_EQ(sink_.pre_move_item(&item), SinkAnswer::Abort);
  EXPECT_EQ(sink_.pre_delete_item(&item), SinkAnswer::Abort);
  // A marker value: it must still be 5 after the refused report, so the cancel is answered before
  // any bytes are written.
  state_.bytes_copied = 5;
  EXPECT_EQ(sink_.update_progress(10, 10), SinkAnswer::Abort);
  EXPECT_EQ(state_.bytes_copied.load(), 5u);
}

TEST_F(Sink, APauseHoldsTheProgressReportUntilResumedOrCancelled) {
  registry_.pause_operation("move-1");
  // The report blocks while paused, so it needs a thread of its own; the launch policy rules out a
  // deferred call.
  auto held = std::async(std::launch::async, [&] { return sink_.update_progress(10, 5); });
  // The acknowledgement shows that the report has reached the hold; without this wait the resume
  // could come too early.
  ASSERT_TRUE(eventually([&] { return payloads("operation-paused-ack").size() == 1; }));
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  registry_.resume_operation("move-1");
  EXPECT_EQ(tx::test::get_within(held, "the paused report's answer"), SinkAnswer::Continue);

  registry_.pause_operation("move-1");
  auto cancelled = std::async(std::launch::async, [&] { return sink_.update_progress(10, 5); });
  // The first hold's acknowledgement is still in the list, so the second brings the count to 2.
  ASSERT_TRUE(eventually([&] { return payloads("operation-paused-ack").size() == 2; }));
  registry_.cancel_operation_tree("move-1");
  EXPECT_EQ(tx::test::get_within(cancelled, "the cancelled report's answer"), SinkAnswer::Abort);
}

TEST_F(Sink, TheFinishResultIsKeptForTheRunner) {
  sink_.finish_operations(0x80070005);
  // The result is posted first, so this wait can return on the same thread.
  EXPECT_EQ(state_.finish.wait_for_result(), 0x80070005u);
}

}  // namespace
}  // namespace tx::fileops
