// The move and duplicate engines over the item runner: counting, the prompt
// after a failed source and what each answer does, and the summaries.
#include <gtest/gtest.h>

#include <future>

#include "fileops/duplicate_operation.h"
#include "fileops/move_operation.h"
#include "operations/operations_fixture.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "test_support/wait_deadline.h"

namespace tx::fileops {
namespace {

namespace fs = std::filesystem;
using operations::PromptChoice;
using operations::test::OperationsWorld;

// Makes the parent folders first, so a test can name a deep path without preparing it.
void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  tx::test::write_file(path, bytes);
}

// Flattens an outcome into one line so that a single comparison covers its fields, as in "Moved 1
// item(s) | success | 1/0 | done: a:b". Flags appear only when set, and the numbers are
// processed/failed. "done:" with nothing after it means a list that is present but empty; no
// "done:" means there is no list.
std::string describe(const Result<records::FileOperationOutcome>& result) {
  if (!result) return "error: " + result.error().text();
  std::string text = result->message;
  text += result->success ? " | success" : "";
  text += result->partial_success ? " | partial" : "";
  text += result->user_cancelled ? " | cancelled" : "";
  text += " | " + std::to_string(result->files_processed) + "/" + std::to_string(result->files_failed);
  for (const auto& item : result->failed_items) text += " | " + item;
  if (result->completed_sources) {
    text += " | done:";
    for (const auto& source : *result->completed_sources) text += " " + fs::path(source).filename().string();
  }
  return text;
}

// The engine runs on a second thread and stops at its question, while the test thread waits for
// that question, may change the disk and delivers the choice.
class Engines : public ::testing::Test, public OperationsWorld {
 protected:
  Engines() {
    clock_->make_prompt_waits_need_signal();
    // The engines and the answers use this same id, so a choice reaches the operation that asked.
    control_ = *registry_.register_operation_control("op-7");
  }
  std::future<Result<records::FileOperationOutcome>> move(std::vector<std::string> sources) {
    // The sources are captured by value because the engine may still be reading them after this
    // function has returned. A future from std::async waits for its task when destroyed, so a
    // question left unanswered would hold up the test's end.
    return std::async(std::launch::async, [this, sources] {
      return run_move_operation(app(), sources, (dir_.path() / "out").string(), "op-7", control_, registry_);
    });
  }
  std::future<Result<records::FileOperationOutcome>> duplicate(const fs::path& source, std::string name) {
    return std::async(std::launch::async, [this, source, name] {
      return run_duplicate_operation(app(), source.string(), name, "op-7", control_, registry_);
    });
  }
  // The n-th question's item and error, answered with `choice` once
  // `before` has run.
  std::string answer(std::size_t n, PromptChoice choice, const std::function<void()>& before = {}) {
    // Questions are counted from 1 over the whole test, and their payloads from 0.
    wait_until_asked(n);
    const json::Value prompt = json::Value::parse(payloads("op-prompt").at(n - 1));
    // Runs while the engine is still waiting for its answer, so a change made here is in place
    // before a retry.
    if (before) before();
    EXPECT_TRUE(registry_.deliver_prompt_choice("op-7", choice));
    return prompt["item_name"].get<std::string>() + " / " + prompt["error"].get<std::string>() + " / " +
           prompt["choices"].dump();
  }
  std::string in(const std::string& name) { return (dir_.path() / "in" / name).string(); }

  tx::test::TempDir dir_;
  operations::OperationControl control_;
};

TEST_F(Engines, AMoveOfNothingSucceedsAfterItsPreparingReport) {
  fs::create_directories(dir_.path() / "out");
  EXPECT_EQ(describe(tx::test::get_within(move({}), "the move of nothing")), "Moved 0 item(s) | success | 0/0 | done:");
  // The total is 1 although there are no sources, and the outcome still counts 0/0.
  EXPECT_EQ(payloads("op-progress").front(),
            R"({"op_id":"op-7","operation":"move","current_file":"Preparing...","files_completed":0,)"
            R"("files_total":1,"bytes_copied":0,"bytes_total":0,"phase":"executing"})");
}

TEST_F(Engines, ARetriedSourceThatThenMovesLeavesNoFailure) {
  put(dir_.path() / "in" / "a:b", "a");
  // A folder of the same name blocks the move. It is removed while the question is open, so the
  // retry succeeds and the earlier failure leaves no trace in the counts or the list.
  fs::create_directories(dir_.path() / "out" / "a:b");
  auto moving = move({in("a:b")});
  EXPECT_EQ(answer(1, PromptChoice::Retry, [&] { fs::remove(dir_.path() / "out" / "a:b"); }),
            R"(a:b / Destination already contains an item with that name / ["retry","skip","skip_all","abort"])");
  EXPECT_EQ(describe(tx::test::get_within(moving, "the move's outcome")), "Moved 1 item(s) | success | 1/0 | done: a:b");
  EXPECT_EQ(tx::test::read_file(dir_.path() / "out" / "a:b"), "a");
}

TEST_F(Engines, SkipAllCountsLaterFailuresWithoutAskingAndOneKeyIsListedOnce) {
  put(dir_.path() / "in" / "1" / "x", "1");
  put(dir_.path() / "in" / "2" / "x", "2");
  fs::create_directories(dir_.path() / "out" / "x");
  // Both sources are called x and fail with the same key. The count of failed files is therefore
  // 2, while the list and the message hold one failure.
  auto moving = move({in("1/x"), in("2/x")});
  answer(1, PromptChoice::SkipAll);
  EXPECT_EQ(describe(tx::test::get_within(moving, "the move's outcome")),
            "Move completed with 1 failure after processing 0 item(s): x: Destination already contains an "
            "item with that name | 0/2 | x: Destination already contains an item with that name | done:");
  // The second failure did not ask again.
  EXPECT_EQ(payloads("op-prompt").size(), 1u);
}

TEST_F(Engines, AnAbortAtTheSecondOfThreeSourcesLeavesTheThirdUntouched) {
  put(dir_.path() / "in" / "a", "a");
  put(dir_.path() / "in" / "b", "b");
  put(dir_.path() / "in" / "c", "c");
  // Blocks only b: a has already moved when the question comes, which makes the outcome both
  // partial and cancelled. The counts are 1/1 because c was never reached.
  fs::create_directories(dir_.path() / "out" / "b");
  auto moving = move({in("a"), in("b"), in("c")});
  answer(1, PromptChoice::Abort);
  EXPECT_EQ(describe(tx::test::get_within(moving, "the move's outcome")),
            "Move completed with 1 failure after processing 1 item(s): b: Destination already contains an "
            "item with that name | partial | cancelled | 1/1 | b: Destination already contains an item with "
            "that name | done: a");
  EXPECT_TRUE(fs::exists(dir_.path() / "in" / "c"));
}

TEST_F(Engines, ADuplicateCountsTheWholeTreeAndNeverReplaces) {
  for (int n = 0; n < 9; ++n) put(dir_.path() / "in" / "tree" / ("f" + std::to_string(n)), "x");
  fs::create_directories(dir_.path() / "in" / "tree" / "e1");
  fs::create_directories(dir_.path() / "in" / "tree" / "e2");
  // 9 files, 2 empty folders and the tree itself make 12. The 11 names checked next are the
  // contents of the copy without its top folder.
  EXPECT_EQ(describe(tx::test::get_within(duplicate(in("tree"), "tree copy"), "the duplicate of the tree")), "Duplicated 1 item | success | 12/0");
  EXPECT_EQ(tx::test::names_in(dir_.path() / "in" / "tree copy").size(), 11u);

  // The copy made above is now in the way. Skip and Abort give the same failure and differ only in
  // the cancelled flag.
  for (const auto& [choice, cancelled] : {std::pair{PromptChoice::Skip, ""}, {PromptChoice::Abort, " | cancelled"}}) {
    auto duplicating = duplicate(in("tree"), "tree copy");
    EXPECT_EQ(answer(payloads("op-prompt").size() + 1, choice),
              R"(tree / Destination already contains an item with that name / ["retry","skip","abort"])");
    // The failed count is the whole tree's 12, although a single item was refused and listed.
    EXPECT_EQ(describe(tx::test::get_within(duplicating, "the duplicate's outcome")),
              std::string("Duplicate completed with 1 failure after processing 0 item(s): tree: Destination "
                          "already contains an item with that name") +
                  cancelled + " | 0/12 | tree: Destination already contains an item with that name");
  }
  // The root has no parent to put a copy in, so this ends as an error instead of an outcome, and
  // without a question to answer.
  EXPECT_EQ(describe(tx::test::get_within(duplicate("/", "x"), "the duplicate of the root")), "error: Cannot get parent directory");
}

}  // namespace
}  // namespace tx::fileops
