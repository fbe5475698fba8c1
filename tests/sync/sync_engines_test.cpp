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

// Builds one file of a tree with a chosen time. Missing parent folders are made first, so a path
// such as "docs/2024/a.txt" needs no setup. Files put on both sides with the default time and the
// same text agree in size and modification time, while 1'500'000'000 makes one side older.
void put(const fsys::path& path, const std::string& text, std::int64_t seconds = 1'600'000'000) {
  fsys::create_directories(path.parent_path());
  tx::test::write_file(path, text);
  // The first entry is the access time and the second the modification time, both on a whole
  // second. Fixed values keep the moment of writing out of the comparison.
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Splits a tool's output at newlines and drops empty lines, so a trailing newline or a blank line
// does not show up as an extra entry in the expected lists.
std::vector<std::string> output_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Joins the shared sync world to the application's copy and delete engines. A test puts files on
// both sides, calls compared() to get a session with marked rows, then runs "execute_sync_session"
// and inspects the folders, the Trash and the emitted events.
class SyncWithEngines : public ::testing::Test, public SyncRunWorld {
 protected:
  // Base classes are built before members, so temp_ exists by the time data_home_ takes its path
  // from it. Pointing XDG_DATA_HOME into the temporary folder keeps deleted test files out of the
  // user's own Trash.
  SyncWithEngines() : data_home_("XDG_DATA_HOME", (temp_.path() / "data").string()) {
    fsys::create_directories(temp_.path() / "data");
    // The copy planning state gets a plans root under the temporary folder, so what it stores
    // there stays with the test's other files.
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
    // The session has to be inserted before the actions are applied, because the calls below are
    // given sessions_ with an id and a generation instead of the session itself.
    sessions_.insert(session);
    run_sync_comparison(*session, {left_root(), right_root(), "", true, false}, [](const SyncProgressEvent&) {});
    // The preset goes first and the single rows after it. In the other order the preset could
    // write over a row's own action.
    EXPECT_TRUE(apply_sync_action_preset(sessions_, {id, generation, preset}).has_value());
    for (const auto& [row, action] : actions) {
      // One call per row, with the generation the session was made with. A refused row is reported
      // with its error text and the loop goes on to the next.
      const auto set = apply_sync_actions(sessions_, {id, generation, {row}, action});
      EXPECT_TRUE(set.has_value()) << (set ? "" : set.error().text());
    }
    return session;
  }

  // Arguments for "execute_sync_session". All five working actions are included, so what runs is
  // decided by each row's mark, and rows marked "none" stay out. The operation id is fixed because
  // the tests answer questions and read events under "sync-op-1".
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

  // Names of the files in the Trash below the overridden data folder. Before the first delete the
  // folder may not exist, which reads as an empty list and not as an error.
  std::vector<std::string> trashed() const {
    const fsys::path files = temp_.path() / "data" / "Trash" / "files";
    return fsys::exists(files) ? tx::test::names_in(files) : std::vector<std::string>{};
  }

  fsys::path left() const { return left_root(); }
  fsys::path right() const { return right_root(); }

  // Being a member of the derived class, it is destroyed before the temp_ that its path lies in.
  tx::test::EnvironmentOverride data_home_;
};

// Five actions are expected: four copies (docs/2024/a.txt, a::b/c.txt, only-left/deep/x.txt,
// changed.txt) and the delete of stale.txt. same.txt is equal on both sides, unmarked.txt is set
// to "none", and the preset leaves kept.txt, which exists only on the right, without a delete.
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
  // Started through the dispatcher with a reply log, not with run(), because the run stops at the
  // question and this thread has to be free to answer it.
  app::invoke_command(app(), fixture_.call("execute_sync_session", execute_args(*session, true), log));
  // The one existing destination that is marked is put to the user.
  wait_until_asked(1);
  const auto question = json::Value::parse(payloads("op-prompt").at(0));
  EXPECT_EQ(question.at("op_id").get<std::string>(), "sync-op-1");
  EXPECT_EQ(run("respond_operation_prompt", {{"opId", "sync-op-1"}, {"choice", "replace_all"}}), "ok null");
  // The reply comes after the answer, so from here on the trees and events can be read in their
  // final state.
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
  // The replaced changed.txt is not in the Trash, so an overwrite and a delete leave different
  // traces.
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
  // With -a, rsync passes over a file whose size and modification time match, so this list also
  // proves that the copies kept the source's time. A copy stamped with the time of the run would
  // appear here although its text is right.
  std::vector<std::string> transferred;
  for (const auto& line : output_lines(rsync.out)) {
    // An itemized line is a change code, a space and the path, such as ">f.st...... unmarked.txt",
    // and the part after the first space is kept. Codes for folders have "d" in second place and
    // are passed over, so folder times do not matter.
    if (line.starts_with(">f") || line.starts_with("cf")) transferred.push_back(line.substr(line.find(' ') + 1));
  }
  EXPECT_EQ(transferred, std::vector<std::string>{"unmarked.txt"}) << rsync.out;
  // diff compares contents, which rsync's check by size and time does not do. Its exit code is not
  // asserted because it is 1 when trees differ, as these two still do.
  const auto diff = tx::test::run_process("/usr/bin/diff", {"-rq", left().string(), right().string()}, "");
  EXPECT_EQ(output_lines(diff.out),
            (std::vector<std::string>{
                fmt::format("Only in {}: kept.txt", right().string()),
                fmt::format("Files {}/unmarked.txt and {}/unmarked.txt differ", left().string(), right().string())}));
}

// Three actions with three different ends: fresh.txt is copied, changed.txt is skipped because its
// destination exists, and the delete of stale.txt is not attempted. Without confirmation no
// question is asked, so run() can wait for the reply.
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
  // The reply text is "ok " followed by JSON, and substr(3) drops that prefix. With
  // "incompleteOnly" the completed fresh.txt is left out, which gives a total of 2.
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
  // Nothing stands in the way of changed.txt any more, so a copy tried now would succeed; that the
  // file stays absent proves the row was not run again. The counts cover the whole plan, so
  // fresh.txt from the first run is still the one completed copy.
  EXPECT_EQ(run("execute_sync_session", execute_args(*session, false, true)),
            R"(ok {"total":3,"completed":1,"skipped":1,"failed":0,"cancelled":0,"notAttempted":1,"copied":1,)"
            R"("deleted":0,"userCancelled":false})");
  EXPECT_FALSE(fsys::exists(right() / "changed.txt"));
  EXPECT_TRUE(fsys::exists(right() / "stale.txt"));
}

// A folder of the comparison, or a root, exchanged for a link to another
// folder between the comparison and the run: nothing is written, read or
// sent to the Trash through the link, and every row reached through it
// fails with the folder's name.
struct SwappedFolderCase {
  std::string name;
  std::string swapped;  // "left/d", "right/d" or "right"
  // Row and action pairs set on top of the "none" preset, so they make up the whole plan of the
  // case.
  std::vector<std::pair<std::string, std::string>> actions;
  // Keyed by "action row", with "status: reason" as the value.
  std::map<std::string, std::string> outcomes;  // "{}" stands for the swapped folder's path
  // Lets GoogleTest print the case by its name instead of by its bytes.
  friend void PrintTo(const SwappedFolderCase& c, std::ostream* out) { *out << c.name; }
};

class SyncSwappedFolder : public SyncWithEngines, public ::testing::WithParamInterface<SwappedFolderCase> {};

TEST_P(SyncSwappedFolder, RowsThroughTheLinkFailAndTheOtherFolderIsIntact) {
  const SwappedFolderCase& c = GetParam();
  put(left() / "d/new.txt", "new");
  put(left() / "d/diff.txt", "left text");
  put(right() / "d/diff.txt", "right", 1'500'000'000);
  put(right() / "d/old.txt", "old");
  const auto session = compared("none", c.actions);

  // The other folder holds the names of the side it replaces, so any
  // write, read or delete through the link would show.
  const bool source = c.swapped == "left/d";
  const fsys::path swapped = temp_.path() / c.swapped;
  const fsys::path other = temp_.path() / "other";
  const fsys::path other_d = c.swapped == "right" ? other / "d" : other;
  put(other_d / "diff.txt", "other");
  put(other_d / "old.txt", "other old");
  if (source) put(other_d / "new.txt", "other new");
  // The real folder is moved aside, not removed, which frees its name for the link and lets the
  // end of the test check that its contents did not change.
  fsys::rename(swapped, swapped.string() + ".real");
  fsys::create_directory_symlink(other, swapped);

  // Overwrites are left unconfirmed so that no question can hold up this waiting call.
  const json::Value reply = json::Value::parse(run("execute_sync_session", execute_args(*session, false)).substr(3));
  EXPECT_EQ(reply.at("completed").get<std::uint64_t>(), 0u);
  std::map<std::string, std::string> expected;
  for (const auto& [row, outcome] : c.outcomes) {
    // fmt::runtime is needed because the pattern comes from the case and is not a compile-time
    // constant. The path filled in is the swapped folder's own: for "right" the message names the
    // root, although the row lies in "d".
    expected[row] = fmt::format(fmt::runtime(outcome), swapped.string());
  }
  EXPECT_EQ(outcomes(*session), expected);
  const std::vector<std::string> other_names =
      source ? std::vector<std::string>{"diff.txt", "new.txt", "old.txt"} : std::vector<std::string>{"diff.txt", "old.txt"};
  // The full list of names catches both directions: a copy through the link would add new.txt, and
  // a delete would take old.txt away.
  EXPECT_EQ(tx::test::names_in(other_d), other_names);
  EXPECT_EQ(tx::test::read_file(other_d / "diff.txt"), "other");
  EXPECT_EQ(tx::test::read_file(other_d / "old.txt"), "other old");
  // The compared right folder, wherever it is now, is as it was.
  const fsys::path compared_d = c.swapped == "right/d" ? right() / "d.real"
                                : c.swapped == "right" ? fsys::path(right().string() + ".real") / "d"
                                                       : right() / "d";
  // Here too new.txt must be missing, so the copy did not follow the renamed folder either.
  EXPECT_EQ(tx::test::names_in(compared_d), (std::vector<std::string>{"diff.txt", "old.txt"}));
  EXPECT_EQ(tx::test::read_file(compared_d / "diff.txt"), "right");
  EXPECT_TRUE(trashed().empty());
}

// The braces stay unfilled here; the test puts in each case's own folder, which is known once the
// temporary folder exists.
const std::string kChanged = "failed: Folder changed since the comparison: {}";

// Copies and deletes are in separate cases on purpose. In one plan a failed copy would hold the
// delete back as not attempted, and the folder check on the delete would not be reached.
INSTANTIATE_TEST_SUITE_P(
    Cases, SyncSwappedFolder,
    ::testing::Values(
        SwappedFolderCase{"CopiesIntoAFolder",
                          "right/d",
                          {{"d/new.txt", "copy-left-to-right"}, {"d/diff.txt", "copy-left-to-right"}},
                          {{"copy-left-to-right d/new.txt", kChanged}, {"copy-left-to-right d/diff.txt", kChanged}}},
        SwappedFolderCase{"DeletesInAFolder", "right/d", {{"d/old.txt", "delete-right"}},
                          {{"delete-right d/old.txt", kChanged}}},
        SwappedFolderCase{"CopiesIntoTheRoot",
                          "right",
                          {{"d/new.txt", "copy-left-to-right"}, {"d/diff.txt", "copy-left-to-right"}},
                          {{"copy-left-to-right d/new.txt", kChanged}, {"copy-left-to-right d/diff.txt", kChanged}}},
        SwappedFolderCase{"DeletesInTheRoot", "right", {{"d/old.txt", "delete-right"}},
                          {{"delete-right d/old.txt", kChanged}}},
        SwappedFolderCase{"CopiesFromASourceFolder", "left/d", {{"d/new.txt", "copy-left-to-right"}},
                          {{"copy-left-to-right d/new.txt", kChanged}}}),
    [](const auto& info) { return info.param.name; });

// "replace_all" and "skip_all" hold for the whole run, not for the batch
// of 128 rows the copy engine was given when the user answered.
class SyncAnswerForAll : public SyncWithEngines, public ::testing::WithParamInterface<std::string> {};

// 300 rows make batches of 128, 128 and 44, so an answer kept for one batch alone would lead to
// three questions. Each pair differs in size and time, so the preset marks every row as a copy.
TEST_P(SyncAnswerForAll, IsAskedOnceOverThreeHundredRows) {
  const std::string& answer = GetParam();
  for (int i = 0; i < 300; ++i) {
    put(left() / fmt::format("f{:03}.txt", i), "new text");
    put(right() / fmt::format("f{:03}.txt", i), "old", 1'500'000'000);
  }
  const auto session = compared("left-to-right", {});
  tx::test::ReplyLog log;
  app::invoke_command(app(), fixture_.call("execute_sync_session", execute_args(*session, true), log));
  // Every question is answered the same way, so a run that asks again
  // still ends; the count of questions is what is checked.
  std::size_t asked = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (log.outcomes().empty() && std::chrono::steady_clock::now() < deadline) {
    // More prompt events than answers given means a new question is open. Counting it before the
    // next round keeps one question from being answered twice.
    if (payloads("op-prompt").size() > asked) {
      wait_until_asked(asked + 1);
      ASSERT_EQ(run("respond_operation_prompt", {{"opId", "sync-op-1"}, {"choice", answer}}), "ok null");
      ++asked;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto replies = log.wait_for(1);
  ASSERT_EQ(replies.size(), 1u) << "the run's reply";
  EXPECT_EQ(asked, 1u);
  const json::Value counts = json::Value::parse(tx::test::describe(replies[0]).substr(3));
  const bool replace = answer == "replace_all";
  // Either answer settles all 300 rows: they are all completed or all skipped, with nothing left
  // between the two.
  EXPECT_EQ(counts.at("completed").get<std::uint64_t>(), replace ? 300u : 0u);
  EXPECT_EQ(counts.at("skipped").get<std::uint64_t>(), replace ? 0u : 300u);
  // f299.txt lies in the third batch, so its text shows that the answer reached the end of the
  // run.
  EXPECT_EQ(tx::test::read_file(right() / "f299.txt"), replace ? "new text" : "old");
}

INSTANTIATE_TEST_SUITE_P(Answers, SyncAnswerForAll, ::testing::Values("replace_all", "skip_all"));

// The same command sent from a window labelled "viewer-1" gets an error, and the absence of
// "op-start" shows that it is turned away before an operation begins.
TEST_F(SyncWithEngines, AViewerWindowIsRefused) {
  const auto session = compared("left-to-right", {});
  fixture_.shell().open_window("viewer-1");
  const std::string reply = fixture_.run("execute_sync_session", execute_args(*session, false), "viewer-1");
  EXPECT_TRUE(reply.starts_with("err ")) << reply;
  EXPECT_TRUE(payloads("op-start").empty());
}

}  // namespace
}  // namespace tx::sync_run_test
