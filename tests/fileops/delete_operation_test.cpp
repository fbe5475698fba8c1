// The delete engine: each volume's Trash policy and the question asked
// before anything is deleted for good instead, its answers (also a cancel
// while it is open), the Trash loop with a held item whose holder is ended
// before a retry, and the trace a delete leaves in the health log.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "fileops/delete_operation.h"
#include "fileops/locking_process_holder.h"
#include "json/value.h"
#include "operations/operations_fixture.h"
#include "test_support/environment_override.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "test_support/wait_deadline.h"

namespace tx::fileops {
namespace {

namespace fs = std::filesystem;
using operations::test::OperationsWorld;
using records::FileOperationOutcome;

// MaxCapacity in the policy file is in units of this size, while questions and error texts give
// bytes: a limit of 1 is reported as 1048576.
constexpr std::uint64_t kMiB = 1024 * 1024;

// The delete runs on a thread of its own while the test thread plays the user: start() launches
// it, question() waits for its prompt, answer() replies, and the future gives the outcome. The id
// "delete-7" ties these together, since the control, the replies and the cancel are all looked up
// by it.
class DeleteOperation : public ::testing::Test, public OperationsWorld {
 protected:
  DeleteOperation()
      : root_(fs::canonical(dir_.path()).string()),
        data_home_("XDG_DATA_HOME", (dir_.path() / "data").string()) {
    clock_->make_prompt_waits_need_signal();
    fs::create_directories(dir_.path() / "data");
    fs::create_directories(dir_.path() / "vol");
    fs::create_directories(dir_.path() / "vol2");
    fs::create_directories(dir_.path() / "config");
    // Two volumes of the policy's own; the items stay on the test's file
    // system, whose Trash takes them.
    recycle_bin_.mounts = [this]() -> Result<std::vector<platform::MountEntry>> {
      // The differing device minors make vol and vol2 separate volumes to the policy, although
      // both are plain folders on one file system. The mount points are built from root_, so item
      // paths must start with the same canonical text to fall under them.
      return std::vector<platform::MountEntry>{
          {.mount_point = "/", .device_major = 8, .device_minor = 1},
          {.mount_point = root_ + "/vol", .device_major = 8, .device_minor = 2},
          {.mount_point = root_ + "/vol2", .device_major = 8, .device_minor = 3}};
    };
    recycle_bin_.usable_trash = [this](const platform::ItemVolume& volume) -> Result<void> {
      // unusable_ is read at the time of the call, so a test can set it after construction but
      // must do so before start(). While it is empty it matches no mount point and every volume is
      // usable. EROFS is what gives "Read-only file system (os error 30)" in the expected text.
      if (volume.mount.mount_point == unusable_) return fail_errno(EROFS);
      return {};
    };
    recycle_bin_.config_dir = dir_.path() / "config";
  }

  // The file is created empty and then stretched, since resize_file needs an existing file. This
  // gives an item of several MiB its size without writing that much data. The returned path is
  // built on root_, not dir_, to agree with the mount points and the expected messages.
  std::string item(std::string_view name, std::uint64_t size) {
    const fs::path path = dir_.path() / name;
    tx::test::write_file(path, "");
    fs::resize_file(path, size);
    return root_ + "/" + std::string(name);
  }
  // Replaces each "{root}" and writes the policy file. The search restarts from the front after
  // each replacement, so it ends only because root_ does not itself contain that marker. Call it
  // before start(), so that the delete finds the policy in place.
  void store(std::string text) {
    for (std::size_t at; (at = text.find("{root}")) != std::string::npos;) text.replace(at, 6, root_);
    tx::test::write_file(dir_.path() / "config" / "recycle-bin.json", text);
  }
  // std::launch::async is required: a deferred task would not run until its result was fetched,
  // and question() would wait for a prompt that never comes. The sources are moved into the task
  // because it outlives this call. Destroying the future waits for the delete to end, so an open
  // question has to be answered or cancelled first.
  std::future<Result<FileOperationOutcome>> start(std::vector<std::string> sources, bool permanent = false) {
    return std::async(std::launch::async, [this, sources = std::move(sources), permanent] {
      return run_delete_operation({.app = app(), .registry = registry_, .op_id = "delete-7",
                                   .control = control_, .permanent = permanent,
                                   .recycle_bin = recycle_bin_},
                                  sources);
    });
  }
  // The count is the number of prompts seen since the test began, starting at 1, not an index.
  // question(2) would wait for a second prompt and return that one.
  json::Value question(std::size_t count = 1) {
    wait_until_asked(count);
    return json::Value::parse(payloads("op-prompt").at(count - 1));
  }
  // Callers wait in question() first, so a prompt is already open when the reply arrives. "ok
  // null" shows only that the reply was accepted; its effect has to be read from the outcome.
  void answer(const std::string& choice) {
    EXPECT_EQ(run("respond_operation_prompt", {{"opId", "delete-7"}, {"choice", choice}}), "ok null");
  }
  std::vector<std::string> trashed() const {
    // This is the home Trash under the redirected XDG_DATA_HOME, so the user's real Trash is not
    // touched. The folder may not exist until something has been trashed, and its absence counts
    // as an empty list.
    const fs::path files = dir_.path() / "data" / "Trash" / "files";
    return fs::exists(files) ? tx::test::names_in(files) : std::vector<std::string>{};
  }

  // The order of these members matters: root_ and data_home_ are initialised from dir_, so it has
  // to be declared before them. Being first, it is also destroyed after them.
  tx::test::TempDir dir_;
  std::string root_;
  tx::test::EnvironmentOverride data_home_;
  RecycleBinSystem recycle_bin_;
  std::string unusable_;
  // Registered under the id that start() passes on, so a cancel_operation command for "delete-7"
  // reaches the very control the running delete holds.
  operations::OperationControl control_ = *registry_.register_operation_control("delete-7");
};

struct PolicyCase {
  std::string name;
  std::string store;  // "{root}" stands for the test's folder
  std::vector<std::pair<std::string, std::uint64_t>> items;
  std::string unusable_volume;  // a volume whose trash cannot be found
  // The question's reason, item and text; empty when none is asked.
  std::string reason;
  // Relative to the root. It is the volume when a limit or a disabled bin refuses, but the item
  // itself when the volume has no usable trash.
  std::string item;
  std::string error;
  // The bytes behind the refusal only, not those of the whole selection: with 5 bytes on vol2 and
  // 7 on vol, a refusal by vol gives 7.
  std::uint64_t required = 0;
};

class RecyclePolicy : public DeleteOperation, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(RecyclePolicy, AsksOnlyWhenTheTrashWillNotTakeTheItems) {
  const PolicyCase& c = GetParam();
  store(c.store);
  // Set before the delete starts, because its thread reads this string through the usable_trash
  // callback.
  if (!c.unusable_volume.empty()) unusable_ = root_ + "/" + c.unusable_volume;
  std::vector<std::string> sources;
  for (const auto& [name, size] : c.items) sources.push_back(item(name, size));
  auto deleting = start(sources);
  // A case without a reason must go straight to the Trash. It checks both that everything arrived
  // there and that no prompt was sent, then leaves before the part that would wait for one.
  if (c.reason.empty()) {
    const auto outcome = tx::test::get_within(deleting, "the delete's outcome");
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(outcome->message, fmt::format("Deleted {} item(s)", sources.size()));
    EXPECT_EQ(trashed().size(), sources.size());
    EXPECT_EQ(payloads("op-prompt").size(), 0u);
    return;
  }
  const json::Value asked = question();
  std::string expected_error = c.error;
  for (std::size_t at; (at = expected_error.find("{root}")) != std::string::npos;)
    expected_error.replace(at, 6, root_);
  EXPECT_EQ(asked["prompt_kind"], c.reason);
  EXPECT_EQ(asked["reason_code"], c.reason);
  // The safety question gives a full path here, whereas the question about a held item in the
  // Trash loop gives just the file name.
  EXPECT_EQ(asked["item_name"], root_ + "/" + c.item);
  EXPECT_EQ(asked["error"], expected_error);
  EXPECT_EQ(asked["required_bytes"], c.required);
  // source_path is the first selected item even when another volume is reported. In the TwoVolumes
  // case it is vol2/a, while item_name is vol.
  EXPECT_EQ(asked["source_path"], sources.front());
  EXPECT_EQ(asked["choices"], json::Value::parse(R"(["delete_permanently","abort"])"));
  answer("abort");
  const auto outcome = tx::test::get_within(deleting, "the delete's outcome");
  // Choosing abort is not an error: the result holds a value, and user_cancelled together with the
  // message tells it apart from a finished delete.
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(outcome->message, "Operation cancelled by user");
  EXPECT_TRUE(outcome->user_cancelled);
  for (const std::string& source : sources) EXPECT_TRUE(fs::exists(source)) << source;
  EXPECT_EQ(trashed(), std::vector<std::string>{});
}

// Sizes are summed for each volume and refused only when above the limit: 524288 + 524288 =
// 1048576 bytes fits a limit of 1 MiB, and one byte more asks. The limit of 2048 MiB is 2147483648
// bytes, one more than a signed 32-bit integer holds, so the comparison needs wider arithmetic. A
// volume without an entry takes 3 MiB unasked. The case names become test names, so they must be
// unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Volumes, RecyclePolicy,
    ::testing::Values(
        PolicyCase{.name = "NoEntry", .store = "{}", .items = {{"vol/a", 3 * kMiB}}},
        PolicyCase{.name = "LimitOf2048MiB",
                   .store = R"({"{root}/vol": {"MaxCapacity": 2048}})",
                   .items = {{"vol/a", 3 * kMiB}, {"vol/b", 1}}},
        PolicyCase{.name = "LimitOf0",
                   .store = R"({"{root}/vol": {"MaxCapacity": 0}})",
                   .items = {{"vol/a", 1}},
                   .reason = "recycle_capacity", .item = "vol",
                   .error = "The selected items require 1 bytes, exceeding the configured Recycle "
                            "Bin limit of 0 bytes",
                   .required = 1},
        PolicyCase{.name = "SumEqualToTheLimit",
                   .store = R"({"{root}/vol": {"MaxCapacity": 1}})",
                   .items = {{"vol/a", kMiB / 2}, {"vol/b", kMiB / 2}}},
        PolicyCase{.name = "SumOverTheLimit",
                   .store = R"({"{root}/vol": {"MaxCapacity": 1}})",
                   .items = {{"vol/a", kMiB / 2}, {"vol/b", kMiB / 2 + 1}},
                   .reason = "recycle_capacity", .item = "vol",
                   .error = "The selected items require 1048577 bytes, exceeding the configured "
                            "Recycle Bin limit of 1048576 bytes",
                   .required = kMiB + 1},
        PolicyCase{.name = "Disabled",
                   .store = R"({"{root}/vol": {"NukeOnDelete": 1}})",
                   .items = {{"vol/a", 1}},
                   .reason = "recycle_unavailable", .item = "vol",
                   .error = "The Recycle Bin is disabled for {root}/vol", .required = 1},
        // Both refuse; the root that sorts first is reported.
        PolicyCase{.name = "TwoVolumes",
                   .store = R"({"{root}/vol2": {"NukeOnDelete": 1}, "{root}/vol": {"MaxCapacity": 0}})",
                   .items = {{"vol2/a", 5}, {"vol/b", 7}},
                   .reason = "recycle_capacity", .item = "vol",
                   .error = "The selected items require 7 bytes, exceeding the configured Recycle "
                            "Bin limit of 0 bytes",
                   .required = 7},
        // A volume without a usable trash refuses before any is compared.
        PolicyCase{.name = "UnavailableFirst",
                   .store = R"({"{root}/vol": {"MaxCapacity": 0}})",
                   .items = {{"vol/a", 5}, {"vol2/b", 7}},
                   .unusable_volume = "vol2",
                   .reason = "recycle_unavailable", .item = "vol2/b",
                   .error = "Recycle Bin volume is unavailable for {root}/vol2: Read-only file "
                            "system (os error 30)",
                   .required = 7}),
    [](const ::testing::TestParamInfo<PolicyCase>& info) { return info.param.name; });

TEST_F(DeleteOperation, DeletePermanentlyTakesTheWholeSelection) {
  // Only vol is disabled. vol2 could have trashed its item, but one answer covers the whole
  // selection, so b is deleted for good too and the Trash stays empty.
  store(R"({"{root}/vol": {"NukeOnDelete": 1}})");
  const std::string a = item("vol/a", 3);
  const std::string b = item("vol2/b", 4);
  auto deleting = start({a, b});
  question();
  answer("delete_permanently");
  const auto outcome = tx::test::get_within(deleting, "the delete's outcome");
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(outcome->message, "Deleted 2 item(s)");
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
  EXPECT_EQ(trashed(), std::vector<std::string>{});
}

TEST_F(DeleteOperation, ACancelWhileTheSafetyQuestionIsOpenDeletesNothing) {
  store(R"({"{root}/vol": {"NukeOnDelete": 1}})");
  const std::string a = item("vol/a", 3);
  auto deleting = start({a});
  question();
  // The cancel has to end the wait for an answer, as no answer is ever given here. The outcome is
  // the same as for abort: a value with user_cancelled set, not an error.
  EXPECT_EQ(run("cancel_operation", {{"opId", "delete-7"}}), "ok true");
  const auto outcome = tx::test::get_within(deleting, "the delete's outcome");
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(outcome->message, "Operation cancelled by user");
  EXPECT_TRUE(outcome->user_cancelled);
  EXPECT_TRUE(fs::exists(a));
}

TEST_F(DeleteOperation, AnEmptySelectionSucceedsAndAMissingSourceFailsTheWhole) {
  auto empty = start({});
  // The first delete is waited for before the second starts, because both use the same operation
  // id and the same control.
  ASSERT_TRUE(tx::test::get_within(empty, "the delete of the empty selection"));
  const std::string a = item("vol/a", 1);
  // The existing item comes first on purpose. The whole selection is counted before anything is
  // moved, so the missing second item fails the delete while the first is still in place.
  auto missing = start({a, root_ + "/vol/missing"});
  const auto outcome = tx::test::get_within(missing, "the delete of the missing item");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "Could not prepare delete for " + root_ +
                                        "/vol/missing: No such file or directory (os error 2)");
  EXPECT_TRUE(fs::exists(a));
}

TEST_F(DeleteOperation, AHolderEndedFromTheQuestionLetsARetryTrashTheItem) {
  store("{}");
  const std::string held = item("vol/held", 4);
  const std::string free = item("vol/free", 4);
  tx::test::HolderProcess holder(held, tx::test::Hold::ExclusiveFlock);
  // The held item comes first, so the question opens at the start of the loop and the free item
  // has to be taken after the retry.
  auto deleting = start({held, free});
  const json::Value asked = question();
  EXPECT_EQ(asked["item_name"], "held");
  EXPECT_EQ(asked["error"], fmt::format("Item is in use by another program\n\nUsed by: tx-holder (PID {})",
                                        holder.pid()));
  EXPECT_EQ(asked["prompt_kind"], "sharing_violation");
  EXPECT_EQ(asked["source_path"], held);
  ASSERT_EQ(asked["locking_processes"].size(), 1u);
  EXPECT_EQ(asked["locking_processes"][0]["pid"], holder.pid());
  // The process is ended by the token from the question, not by its PID, so the question must be
  // read before the command can be sent.
  const std::string token = asked["locking_processes"][0]["token"].get<std::string>();
  EXPECT_EQ(run("end_locking_process", {{"opId", "delete-7"}, {"lockerToken", token}}), "ok null");
  // The holder is already gone when the command returns. The retry therefore meets a free file and
  // raises no second question.
  EXPECT_TRUE(holder.exited());
  answer("retry");
  const auto outcome = tx::test::get_within(deleting, "the delete's outcome");
  ASSERT_TRUE(outcome) << outcome.error().text();
  // The retried item is counted once as processed and leaves no failure behind, hence 2 and 0. The
  // first literal needs the delimiter x because its text contains a parenthesis followed by a
  // quote, which would end a plain raw string.
  EXPECT_EQ(json::to_text(*outcome),
            R"x({"completed_sources":null,"success":true,"message":"Deleted 2 item(s)","files_processed":2,)x"
            R"("files_failed":0,"partial_success":false,"failed_items":[],"user_cancelled":false})");
  EXPECT_EQ(trashed(), (std::vector<std::string>{"free", "held"}));
}

TEST_F(DeleteOperation, SkipAllGoesOnWithoutAskingAndEndsWithTheFailures) {
  store("{}");
  const std::string one = item("vol/one", 1);
  const std::string two = item("vol/two", 1);
  const std::string three = item("vol/three", 1);
  tx::test::HolderProcess first(one, tx::test::Hold::RecordLock);
  tx::test::HolderProcess second(three, tx::test::Hold::RecordLock);
  // The free item lies between two held ones, so the run shows both that the loop goes on after a
  // skip and that the later held item is skipped without a question.
  auto deleting = start({one, two, three});
  question();
  answer("skip_all");
  const auto outcome = tx::test::get_within(deleting, "the delete's outcome");
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(payloads("op-prompt").size(), 1u);
  // Only items that were really trashed count as processed: of three sources, "two" is processed,
  // while "one" and "three" are failures. Skipping does not mark the outcome as cancelled.
  EXPECT_EQ(outcome->files_processed, 1u);
  EXPECT_EQ(outcome->files_failed, 2u);
  EXPECT_FALSE(outcome->user_cancelled);
  ASSERT_EQ(outcome->failed_items.size(), 2u);
  EXPECT_TRUE(outcome->failed_items[1].starts_with("three: Item is in use by another program"));
  // The first 61 characters are the fixed sentence with its trailing space. What follows it is
  // left unchecked.
  EXPECT_EQ(outcome->message.substr(0, 61),
            "Delete completed with 2 failures after processing 1 item(s). ");
}

TEST_F(DeleteOperation, APermanentDeleteLeavesItsTraceInTheHealthLog) {
  const std::string a = item("vol/a", 1);
  // No policy file is written and no question is awaited: a delete that was asked to be permanent
  // goes through without a prompt.
  auto deleting = start({a}, /*permanent=*/true);
  ASSERT_TRUE(tx::test::get_within(deleting, "the delete's outcome"));
  std::vector<std::string> records;
  for (const auto& line : health_lines("delete_preparation")) {
    std::string record = line.details["event"].get<std::string>();
    // The closing summary record carries no step, so it is listed by its event name alone.
    if (line.details.contains("step")) record += " " + line.details["step"].get<std::string>();
    // The log does not hold the plain id: "delete-7" has 8 characters, and the logged value has
    // 64.
    EXPECT_EQ(line.details["opId"].get<std::string>().size(), 64u);
    records.push_back(record);
  }
  EXPECT_EQ(records, (std::vector<std::string>{"step_started counting", "step_finished counting",
                                               "step_started permanent_plan",
                                               "step_finished permanent_plan", "summary"}));
  std::vector<std::string> stages;
  for (const std::string& progress : payloads("op-progress")) {
    const json::Value event = json::Value::parse(progress);
    // Progress events without a stage, or with a null one, are passed over. Exactly two carry one,
    // the count first and the preparation after it, in the same order as the steps in the log.
    if (event.contains("stage") && !event["stage"].is_null()) stages.push_back(event["stage"]);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"delete_counting", "delete_preparing_windows"}));
}

}  // namespace
}  // namespace tx::fileops
