// The execution with the application's engines on real trees: copies into
// folders that do not exist yet and under names holding "::", deletes to the
// Trash, a copy onto an existing file put to the user or skipped, and two
// tools that compare trees by themselves agreeing with the result.
#include <sys/stat.h>

#include <sstream>
#include <thread>

#include "app/dispatcher.h"
#include "copyplan/copy_planning_state.h"
#include "sync/sync_actions.h"
#include "sync/sync_comparison.h"
#include "sync_run_fixture.h"
#include "test_support/environment_override.h"
#include "test_support/files.h"
#include "test_support/subprocess.h"

namespace tx::sync_run_test {
namespace {

namespace fsys = std::filesystem;

void put(const fsys::path& path, const std::string& text, std::int64_t seconds = 1'600'000'000) {
  fsys::create_directories(path.parent_path());
  tx::test::write_file(path, text);
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

std::vector<std::string> output_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

class SyncWithEngines : public ::testing::Test, public SyncRunWorld {
 protected:
  SyncWithEngines() : data_home_("XDG_DATA_HOME", (temp_.path() / "data").string()) {
    fsys::create_directories(temp_.path() / "data");
    app().states().manage<copyplan::CopyPlanningState>(
        copyplan::PlansRoot{temp_.path() / "plans" / "operation-plans", std::nullopt});
    clock_->make_prompt_waits_need_signal();
  }

  // Both trees compared to the end, the preset applied, then the listed
  // rows set to their own actions.
  SessionPointer compared(const std::string& preset, const std::vector<std::pair<std::string, std::string>>& actions) {
    const auto generation = sessions_.take_generation();
    const auto id = fmt::format("sync-{}-0", generation);
    const auto database = sessions_.work_folder() / (id + ".sqlite");
    EXPECT_TRUE(create_sync_database(database).has_value());
    auto session = std::make_shared<SyncSession>(id, database, left_root(), right_root(), generation);
    sessions_.insert(session);
    run_sync_comparison(*session, {left_root(), right_root(), "", true, false}, [](const SyncProgressEvent&) {});
    EXPECT_TRUE(apply_sync_action_preset(sessions_, {id, generation, preset}).has_value());
    for (const auto& [row, action] : actions) {
      const auto set = apply_sync_actions(sessions_, {id, generation, {row}, action});
      EXPECT_TRUE(set.has_value()) << (set ? "" : set.error().text());
    }
    return session;
  }

  json::Value execute_args(const SyncSession& session, bool confirm, bool retry = false) const {
    json::Value actions = json::Value::array();
    for (const char* action : {"copy-left-to-right", "copy-right-to-left", "delete-left", "delete-right", "delete-both"}) {
      actions.push_back(action);
    }
    return {{"request",
             {{"sessionId", session.id},
              {"generation", session.generation},
              {"opId", "sync-op-1"},
              {"includeActions", actions},
              {"confirmOverwrites", confirm},
              {"retryIncompleteOnly", retry}}}};
  }

  std::vector<std::string> trashed() const {
    const fsys::path files = temp_.path() / "data" / "Trash" / "files";
    return fsys::exists(files) ? tx::test::names_in(files) : std::vector<std::string>{};
  }

  fsys::path left() const { return left_root(); }
  fsys::path right() const { return right_root(); }

  tx::test::EnvironmentOverride data_home_;
};

TEST_F(SyncWithEngines, LeftToRightWithEveryCopyMarkedLeavesOnlyTheUnmarkedRows) {
  put(left() / "docs/2024/a.txt", "a");
  put(left() / "a::b/c.txt", "colons");
  put(left() / "only-left/deep/x.txt", "x");
  put(left() / "same.txt", "same");
  put(right() / "same.txt", "same");
  put(left() / "changed.txt", "new text");
  put(right() / "changed.txt", "old", 1'500'000'000);
  put(left() / "unmarked.txt", "left side");
  put(right() / "unmarked.txt", "right", 1'500'000'000);
  put(right() / "stale.txt", "to the Trash");
  put(right() / "kept.txt", "stays");
  const auto session = compared("left-to-right", {{"unmarked.txt", "none"}, {"stale.txt", "delete-right"}});

  tx::test::ReplyLog log;
  app::invoke_command(app(), fixture_.call("execute_sync_session", execute_args(*session, true), log));
  // The one existing destination that is marked is put to the user.
  wait_until_asked(1);
  const auto question = json::Value::parse(payloads("op-prompt").at(0));
  EXPECT_EQ(question.at("op_id").get<std::string>(), "sync-op-1");
  EXPECT_EQ(run("respond_operation_prompt", {{"opId", "sync-op-1"}, {"choice", "replace_all"}}), "ok null");
  const auto replies = log.wait_for(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(tx::test::describe(replies[0]),
            R"(ok {"total":5,"completed":5,"skipped":0,"failed":0,"cancelled":0,"notAttempted":0,"copied":4,)"
            R"("deleted":1,"userCancelled":false})");

  EXPECT_EQ(tx::test::read_file(right() / "a::b/c.txt"), "colons");
  EXPECT_EQ(tx::test::read_file(right() / "only-left/deep/x.txt"), "x");
  EXPECT_EQ(tx::test::read_file(right() / "docs/2024/a.txt"), "a");
  EXPECT_EQ(tx::test::read_file(right() / "changed.txt"), "new text");
  EXPECT_FALSE(fsys::exists(right() / "stale.txt"));
  EXPECT_EQ(trashed(), std::vector<std::string>{"stale.txt"});

  const auto start = json::Value::parse(payloads("op-start").at(0));
  EXPECT_EQ(start.at("operation").get<std::string>(), "sync");
  EXPECT_EQ(json::Value::parse(payloads("op-complete").at(0)).at("success").get<bool>(), true);
  bool finalizing = false;
  for (const auto& phase : payloads("op-phase")) {
    finalizing |= json::Value::parse(phase).at("phase").get<std::string>() == "finalizing";
  }
  EXPECT_TRUE(finalizing);

  // rsync would transfer nothing that was marked; diff sees only the rows
  // left unmarked.
  const auto rsync = tx::test::run_process("/usr/bin/rsync",
                                           {"-an", "--itemize-changes", left().string() + "/", right().string() + "/"},
                                           "");
  ASSERT_EQ(rsync.exit_code, 0) << rsync.err;
  std::vector<std::string> transferred;
  for (const auto& line : output_lines(rsync.out)) {
    if (line.starts_with(">f") || line.starts_with("cf")) transferred.push_back(line.substr(line.find(' ') + 1));
  }
  EXPECT_EQ(transferred, std::vector<std::string>{"unmarked.txt"}) << rsync.out;
  const auto diff = tx::test::run_process("/usr/bin/diff", {"-rq", left().string(), right().string()}, "");
  EXPECT_EQ(output_lines(diff.out),
            (std::vector<std::string>{
                fmt::format("Only in {}: kept.txt", right().string()),
                fmt::format("Files {}/unmarked.txt and {}/unmarked.txt differ", left().string(), right().string())}));
}

TEST_F(SyncWithEngines, WithoutConfirmationAnExistingFileIsSkippedAndTheDeletesWait) {
  put(left() / "changed.txt", "new text");
  put(right() / "changed.txt", "old", 1'500'000'000);
  put(left() / "fresh.txt", "fresh");
  put(right() / "stale.txt", "stale");
  const auto session = compared("left-to-right", {{"stale.txt", "delete-right"}});
  EXPECT_EQ(run("execute_sync_session", execute_args(*session, false)),
            R"(ok {"total":3,"completed":1,"skipped":1,"failed":0,"cancelled":0,"notAttempted":1,"copied":1,)"
            R"("deleted":0,"userCancelled":false})");
  EXPECT_EQ(tx::test::read_file(right() / "changed.txt"), "old");
  EXPECT_TRUE(fsys::exists(right() / "stale.txt"));
  const json::Value listing = json::Value::parse(
      run("get_sync_execution_results",
          {{"request",
            {{"sessionId", session->id}, {"generation", session->generation}, {"offset", 0}, {"limit", 10},
             {"incompleteOnly", true}}}})
          .substr(3));
  ASSERT_EQ(listing.at("total").get<std::uint64_t>(), 2u);
  EXPECT_EQ(listing.at("rows")[0].at("status").get<std::string>(), "skipped");
  EXPECT_FALSE(listing.at("rows")[0].at("error").is_null()) << "the engine's reason";
  EXPECT_EQ(listing.at("rows")[1].at("error").get<std::string>(),
            "Delete phase was not started because the copy phase was incomplete");

  // A retry keeps the skipped copy as it is, so the delete waits again.
  fsys::remove(right() / "changed.txt");
  EXPECT_EQ(run("execute_sync_session", execute_args(*session, false, true)),
            R"(ok {"total":3,"completed":1,"skipped":1,"failed":0,"cancelled":0,"notAttempted":1,"copied":1,)"
            R"("deleted":0,"userCancelled":false})");
  EXPECT_FALSE(fsys::exists(right() / "changed.txt"));
  EXPECT_TRUE(fsys::exists(right() / "stale.txt"));
}

TEST_F(SyncWithEngines, AViewerWindowIsRefused) {
  const auto session = compared("left-to-right", {});
  fixture_.shell().open_window("viewer-1");
  const std::string reply = fixture_.run("execute_sync_session", execute_args(*session, false), "viewer-1");
  EXPECT_TRUE(reply.starts_with("err ")) << reply;
  EXPECT_TRUE(payloads("op-start").empty());
}

}  // namespace
}  // namespace tx::sync_run_test
