/*
 * Ends a process that keeps a file in use while an operation waits for the user's answer, and
 * checks when this is refused. The fixture leaves two questions open, one about a file in use and
 * one about a taken name, each blocking a thread of its own. Holder processes then open the file,
 * a listing made for an operation gives each a token, and that token is handed back to end its
 * process. A token counts only together with an operation whose in-use question is still open, and
 * it must match a holder found at that moment.
 */
#include "fileops/end_locking_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "fileops/locking_process_holder.h"
#include "fileops/locking_processes.h"
#include "operations/operation_registry.h"
#include "platform/file_handle.h"
#include "test_support/app_fixture.h"
#include "test_support/files.h"
#include "test_support/result_text.h"
#include "test_support/temp_dir.h"
#include "test_support/wait_deadline.h"

namespace tx::fileops {
namespace {

using namespace std::chrono_literals;
using test::Hold;
using test::HolderProcess;

// A stale, foreign or made-up token is answered with this one text, so the caller cannot tell
// these cases apart.
constexpr std::string_view kNoLongerBlocking =
    "That process is no longer reported as blocking this item";

// An operation "op" waiting in its in-use prompt for `file_`, and "other"
// waiting in a name-collision prompt, both answered by aborting at the end.
class EndLockingProcess : public ::testing::Test {
 protected:
  // The file must exist before the questions name it. The order of the two calls matters little,
  // as `ask` returns only after its own question was sent or the wait ran out.
  EndLockingProcess() {
    test::write_file(file_, "content");
    ask("op", "sharing_violation");
    ask("other", "destination_exists");
  }
  // Both questions must be cancelled first: their threads wait for an answer nobody gives, and the
  // futures would otherwise wait for them without end.
  ~EndLockingProcess() override {
    for (const char* id : {"op", "other"}) registry_.cancel_operation_tree(id);
    for (auto& asked : prompts_) tx::test::get_within(asked, "a question to end once cancelled");
  }

  void ask(const std::string& id, const std::string& kind) {
    EXPECT_TRUE(registry_.register_operation_control(id));
    records::OpPromptPayload payload{.operation = "copy",
                                     .item_name = "item.txt",
                                     .error = "Item is in use by another program",
                                     .choices = {"retry", "skip", "abort"},
                                     .prompt_kind = kind,
                                     .source_path = file_};
    // The request blocks until it is answered, so it runs on its own thread. `id` and `payload`
    // are copied because `ask` returns, and its locals go, while the thread is still waiting.
    prompts_.push_back(std::async(std::launch::async, [this, id, payload] {
      (void)registry_.request_operation_prompt(fixture_.app(), id, payload, false);
    }));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Events are counted over the whole fixture: the second question waits for two events, not
    // one. After ten seconds the loop gives up and the check below reports it.
    while (fixture_.shell().recorded_events().size() < prompts_.size() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_GE(fixture_.shell().recorded_events().size(), prompts_.size()) << "the question " << kind << " was never sent";
  }
  std::string end(std::string_view op_id, std::string_view token) {
    return test::result_text(end_locking_process(registry_, op_id, token));
  }
  // A token belongs to the operation it was listed for, so the same holder has different ones for
  // "op" and "other". "none" is returned when the holder is not in the list.
  std::string token_of(const HolderProcess& holder, std::string_view op_id = "op") {
    for (const auto& found : list_locking_processes(op_id, file_)) {
      if (found.pid == static_cast<std::uint32_t>(holder.pid())) return found.token;
    }
    return "none";
  }

  // The order of these members matters: `file_` is built from `temp_`, `registry_` from
  // `fixture_`, and `prompts_` comes last so that it is destroyed first, while the registry its
  // threads use still exists.
  test::TempDir temp_;
  std::string file_ = (temp_.path() / "item.txt").string();
  test::AppFixture fixture_{core::AppOptions{.config_dir = {.override_dir = temp_.path() / "config"}}};
  operations::OperationRegistry& registry_ =
      fixture_.app().states().manage<operations::OperationRegistry>();
  std::vector<std::future<void>> prompts_;
};

TEST_F(EndLockingProcess, TheChosenHolderIsEndedAndReleasesTheItem) {
  HolderProcess holder(file_, Hold::ExclusiveFlock);
  HolderProcess other(file_, Hold::WriteOpen);
  const std::string token = token_of(holder);
  // This goes through the command by name, with its json arguments, where the other tests call the
  // function directly.
  ASSERT_EQ(fixture_.run("end_locking_process", {{"opId", "op"}, {"lockerToken", token}}),
            "ok null");
  EXPECT_TRUE(holder.exited());
  // The other holder keeps the item; only the chosen token was looked for.
  const auto left = list_locking_processes("op", file_);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].pid, static_cast<std::uint32_t>(other.pid()));
  // The prompt is still waiting for its answer.
  EXPECT_EQ(registry_.read_locked_prompt_path("op"), file_);
  EXPECT_EQ(end("op", token), kNoLongerBlocking);
}

TEST_F(EndLockingProcess, RefusalsEndNothing) {
  HolderProcess holder(file_, Hold::WriteOpen);
  const auto listed = find_locking_processes("op", file_).at(0);
  const std::string token = listed.record.token;
  // The real pid and path with a start time one higher imitate a new process that was given the
  // same pid.
  const std::string replaced = make_locker_token("op", file_, listed.record.pid,
                                                 listed.start_time + 1, listed.record.executable_path);
  // The first two rows fail on the question, although the second has a token listed for its own
  // operation: "other" waits on a name collision, not on a file in use. The remaining rows have
  // the right question open and fail on the token.
  const struct {
    std::string op_id;
    std::string token;
    std::string text;
  } cases[] = {
      {"nobody", token, "The lock recovery prompt is no longer active"},
      {"other", token_of(holder, "other"), "The lock recovery prompt is no longer active"},
      {"op", token_of(holder, kDiagnosticOperationId), std::string(kNoLongerBlocking)},
      {"op", token_of(holder, "other"), std::string(kNoLongerBlocking)},
      // The same pid started anew gives another token.
      {"op", replaced, std::string(kNoLongerBlocking)},
      {"op", "locker-0", std::string(kNoLongerBlocking)},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(end(row.op_id, row.token), row.text) << row.op_id << " " << row.token;
    // The holder is looked at after each row, since a refusal text alone would not prove that
    // nothing was ended.
    EXPECT_FALSE(holder.exited());
  }
}

TEST_F(EndLockingProcess, AHolderThatLetGoOrEndedIsNotLookedForAgain) {
  HolderProcess holder(file_, Hold::WriteOpen);
  const std::string token = token_of(holder);
  // The token was valid when it was listed; the holders are looked up again at the time of the
  // request, so it no longer matches.
  holder.end();
  EXPECT_EQ(end("op", token), kNoLongerBlocking);
}

TEST_F(EndLockingProcess, ThisProcessIsRefusedWithItsReason) {
  // The test itself becomes the holder. The handle stays open to the end of the test, so both the
  // listing and the request find it, and the refusal comes from what the process is, not from a
  // stale token.
  const platform::FileHandle writer(::open(file_.c_str(), O_WRONLY | O_CLOEXEC));
  const auto own = list_locking_processes("op", file_).at(0);
  EXPECT_EQ(end("op", own.token), "Tarvex and system processes cannot be ended");
}

}  // namespace
}  // namespace tx::fileops
