// What a local copy asks and what the answers do: collisions under each
// policy and answer, failures, answers that fit no question, cancelling
// while asked, the order kept while later files are prepared ahead, and the
// items that must never be replaced or written through.
#include <sys/stat.h>
#include <unistd.h>

#include "copyplan/copy_fixture.h"
#include "fileops/file_data_copy.h"
#include "test_support/open_watch.h"

namespace tx::copyplan::test {
namespace {

using tx::test::read_file;
using tx::test::write_file;

// One row of the table. The first three fields drive the run and the last three say how it must
// end. Both files share a single expectation, so a row can't describe a run that replaces one and
// keeps the other.
struct CollisionCase {
  std::string policy;
  bool skip_existing;
  std::string answer;  // empty: no question may be asked
  // Also the number of answers the test sends. "replace" settles one collision, so two files need
  // 2; "replace_all" settles the rest of the run, so 1 is enough.
  std::size_t questions;
  // False together with cancelled false means that both files must be reported as failed.
  bool replaced;
  bool cancelled;
};

class CopyCollisions : public ::testing::TestWithParam<CollisionCase>, public CopyWorld {};

TEST_P(CopyCollisions, PolicyFlagsAndAnswersDecideEveryExistingItem) {
  const CollisionCase& c = GetParam();
  for (const char* name : {"a.txt", "b.txt"}) {
    write_file(source() / name, "new");
    write_file(destination() / name, "old");
  }
  // The run is started without waiting for its end, because the questions below have to be
  // answered before any reply can come.
  start(copy_args({source() / "a.txt", source() / "b.txt"}, destination(),
                  {{"conflictPolicy", c.policy}, {"skipExisting", c.skip_existing}}));
  // Questions count from 1. With c.questions at 0 the loop is passed over and the run must reach
  // its reply unaided.
  for (std::size_t n = 1; n <= c.questions; ++n) {
    const std::string asked = question(n);
    EXPECT_NE(asked.find(R"("prompt_kind":"destination_exists")"), std::string::npos);
    answer(c.answer);
  }
  const json::Value outcome = outcome_of(reply());
  // Counted after the reply, when the run can ask nothing more. For "skip_all" the 1 shows that
  // b.txt was settled by the answer given for a.txt.
  EXPECT_EQ(payloads("op-prompt").size(), c.questions);
  for (const char* name : {"a.txt", "b.txt"}) {
    EXPECT_EQ(read_file(destination() / name), c.replaced ? "new" : "old") << name;
  }
  EXPECT_EQ(outcome["user_cancelled"], c.cancelled);
  if (c.replaced) {
    EXPECT_EQ(outcome["message"], "Copied 2 item(s)");
  } else if (!c.cancelled) {
    // A skipped collision is reported as a failure, whether an answer, a flag or the merge policy
    // skipped it. Failures keep the order of the selection, so index 1 is b.txt.
    EXPECT_EQ(outcome["files_failed"], 2);
    EXPECT_EQ(outcome["failed_items"][1], (source() / "b.txt").string() + ": Destination already exists");
    EXPECT_EQ(outcome["completed_sources"], json::Value::array());
  }
  // Comparing the whole list also catches a temporary file left beside the two names.
  EXPECT_EQ(tx::test::names_in(destination()), (std::vector<std::string>{"a.txt", "b.txt"}));
}

// Three ways lead to an unasked skip or replace here: skipExisting under "prompt", the merge
// policy, which keeps existing files, and the replace_all policy. "abort" is the one answer that
// sets user_cancelled, and it too leaves both old files in place.
INSTANTIATE_TEST_SUITE_P(
    Table, CopyCollisions,
    ::testing::Values(CollisionCase{"prompt", false, "replace", 2, true, false},
                      CollisionCase{"prompt", false, "replace_all", 1, true, false},
                      CollisionCase{"prompt", false, "skip", 2, false, false},
                      CollisionCase{"prompt", false, "skip_all", 1, false, false},
                      CollisionCase{"prompt", false, "abort", 1, false, true},
                      CollisionCase{"prompt", true, "", 0, false, false},
                      CollisionCase{"merge", false, "", 0, false, false},
                      CollisionCase{"replace_all", false, "", 0, true, false},
                      // The replace-all flag is looked at before skip existing.
                      CollisionCase{"replace_all", true, "", 0, true, false}));

// Later files are prepared while an earlier one is asked about, yet every
// name, question and completion comes in plan order, and a prepared file
// whose name was taken meanwhile, or whose run was aborted, leaves no trace.
struct AheadCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and made of
  // characters GoogleTest accepts there.
  std::string name;
  bool named_temporaries;  // where the file system has no unnamed files
  // Given to the question about a.txt. "skip" lets the run go on to b.txt and the later files,
  // while the other branch of the test expects a cancelled run.
  std::string first_answer;
};

class CopyAhead : public ::testing::TestWithParam<AheadCase>, public CopyWorld {
 protected:
  void SetUp() override { fileops::testing::force_named_temporaries(GetParam().named_temporaries); }
  // The switch is set through a free function and not held by the fixture, so it is put back here;
  // GoogleTest calls this even after a failed expectation, and later tests start from the default.
  void TearDown() override { fileops::testing::force_named_temporaries(false); }
  // Files prepared in the destination and not named yet.
  std::size_t prepared() {
    // Adds up both kinds, so the same check serves either setting: temporaries visible under the
    // ".tx-copy-" prefix, and open files that have no name and can't be found by listing the
    // folder.
    std::size_t hidden = 0;
    for (const std::string& name : tx::test::names_in(destination())) hidden += name.starts_with(".tx-copy-");
    return hidden + tx::test::unnamed_files_open_in(destination());
  }
  // Leaves out the prefixed temporaries, so the names can be checked in mid-run even when prepared
  // files are visible in the folder.
  std::vector<std::string> final_names() {
    std::vector<std::string> names = tx::test::names_in(destination());
    std::erase_if(names, [](const std::string& name) { return name.starts_with(".tx-copy-"); });
    return names;
  }
};

TEST_P(CopyAhead, NamesAndQuestionsKeepPlanOrderAndRefusedFilesLeaveNoTrace) {
  const AheadCase& c = GetParam();
  // Each file holds its own name as its content, so data that ended up under the wrong name would
  // show.
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) write_file(source() / name, name);
  write_file(destination() / "a.txt", "old");
  start(copy_args({source() / "a.txt", source() / "b.txt", source() / "c.txt", source() / "d.txt"},
                  destination()));
  EXPECT_NE(question(1).find(R"("destination_path":")" + (destination() / "a.txt").string()),
            std::string::npos);
  // The three are b.txt, c.txt and d.txt, while a.txt is held by its question. Preparing goes on
  // alongside the test, hence the polling.
  EXPECT_TRUE(eventually([&] { return prepared() == 3; }));
  // b.txt is ready by now but must not appear before a.txt is decided.
  EXPECT_EQ(final_names(), std::vector<std::string>{"a.txt"});
  // This has to fall between the wait above and the answer below. c.txt is already prepared and
  // was free when that began, so the collision can only be noticed when the file is to get its
  // name.
  write_file(destination() / "c.txt", "taken meanwhile");
  answer(c.first_answer);
  if (c.first_answer == "skip") {
    EXPECT_NE(question(2).find(R"("destination_path":")" + (destination() / "c.txt").string()),
              std::string::npos);
    // Skipping a.txt let b.txt take its name. The c.txt in the list is the one written by this
    // test, and d.txt, though prepared, waits behind the second question.
    EXPECT_EQ(final_names(), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
    answer("skip");
  }
  const json::Value outcome = outcome_of(reply());
  EXPECT_EQ(payloads("op-prompt").size(), c.first_answer == "skip" ? 2u : 1u);
  // Covers both endings: after "skip" the refused c.txt must be gone, after "abort" all three
  // prepared files.
  EXPECT_EQ(prepared(), 0u);
  EXPECT_EQ(read_file(destination() / "c.txt"), "taken meanwhile");
  if (c.first_answer == "skip") {
    // Only what was really copied counts as completed. a.txt and c.txt were skipped and fill
    // failed_items at 0 and 1.
    EXPECT_EQ(outcome["completed_sources"],
              json::Value::array({(source() / "b.txt").string(), (source() / "d.txt").string()}));
    EXPECT_EQ(outcome["failed_items"][1], (source() / "c.txt").string() + ": Destination already exists");
    EXPECT_EQ(final_names(), (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "d.txt"}));
    EXPECT_EQ(read_file(destination() / "d.txt"), "d.txt");
  } else {
    EXPECT_EQ(outcome["user_cancelled"], true);
    // Just the two files the test itself put there: b.txt was prepared but never named.
    EXPECT_EQ(final_names(), (std::vector<std::string>{"a.txt", "c.txt"}));
  }
  // The full listing equals the filtered one only if no prefixed temporary is left.
  EXPECT_EQ(tx::test::names_in(destination()), final_names());
}

INSTANTIATE_TEST_SUITE_P(Table, CopyAhead,
                         ::testing::Values(AheadCase{"UnnamedSkipped", false, "skip"},
                                           AheadCase{"UnnamedAborted", false, "abort"},
                                           AheadCase{"NamedSkipped", true, "skip"},
                                           AheadCase{"NamedAborted", true, "abort"}),
                         [](const auto& info) { return info.param.name; });

class CopyQuestions : public ::testing::Test, public CopyWorld {
 protected:
  // A run held on the collision question of a.txt, with b.txt planned next.
  void hold_before_b() {
    write_file(source() / "a.txt", "new");
    write_file(destination() / "a.txt", "old");
    write_file(source() / "b.txt", "planned");
    start(copy_args({source() / "a.txt", source() / "b.txt"}, destination()));
    // The text is not needed, but the wait is: tests change b.txt after this call, and the change
    // must come after planning to count as one.
    question(1);
  }
};

TEST_F(CopyQuestions, TheCollisionQuestionNamesBothPathsAndItsChoices) {
  write_file(source() / "a.txt", "new");
  write_file(destination() / "a.txt", "old");
  start(copy_args({source() / "a.txt"}, destination()));
  const std::string from = (source() / "a.txt").string();
  // The whole text is compared, so the order of keys and choices is fixed too. The paths go in
  // unescaped, which holds as long as the fixture's folder has no character that JSON escapes.
  EXPECT_EQ(question(1),
            R"({"op_id":"copy-1","operation":"copy","item_name":")" + from +
                R"(","error":"Destination already contains an item with that name","choices":["replace","replace_all","skip","skip_all","abort"],"prompt_kind":"destination_exists","source_path":")" +
                from + R"(","reason_code":"destination_exists","destination_path":")" +
                (destination() / "a.txt").string() + R"("})");
  answer("abort");
  EXPECT_EQ(outcome_of(reply())["message"], "Operation cancelled by user");
}

// The registry takes only the offered words, so the question stays open.
TEST_F(CopyQuestions, AnAnswerThatFitsNoQuestionIsRefusedAndTheQuestionStays) {
  write_file(source() / "a.txt", "new");
  write_file(destination() / "a.txt", "old");
  start(copy_args({source() / "a.txt"}, destination()));
  question(1);
  // "retry" is a word that failure questions offer, but it is not among the choices of a
  // collision.
  EXPECT_EQ(run("respond_operation_prompt", {{"opId", "copy-1"}, {"choice", "retry"}}),
            "err Operation prompt not found: copy-1");
  // That this answer is taken, and the run then ends, shows the question was still open.
  answer("skip");
  EXPECT_EQ(outcome_of(reply())["files_failed"], 1);
  EXPECT_EQ(payloads("op-complete").back(),
            R"({"op_id":"copy-1","operation":"copy","success":false,"files_count":0,"files_failed":1,"partial_success":false,"error":"Copy completed with 1 failure after processing 0 item(s): )" +
                (source() / "a.txt").string() + R"(: Destination already exists","user_cancelled":false})");
  EXPECT_EQ(read_file(destination() / "a.txt"), "old");
}

TEST_F(CopyQuestions, CancellingWhileAskedStopsWithoutCopying) {
  write_file(source() / "a.txt", "new");
  write_file(destination() / "a.txt", "old");
  start(copy_args({source() / "a.txt"}, destination()));
  question(1);
  // No answer is sent in this test, so the reply below can come only if cancelling ends the wait
  // for one.
  EXPECT_EQ(run("cancel_operation", {{"opId", "copy-1"}}), "ok true");
  const json::Value outcome = outcome_of(reply());
  EXPECT_EQ(outcome["user_cancelled"], true);
  EXPECT_EQ(outcome["partial_success"], false);
  EXPECT_EQ(read_file(destination() / "a.txt"), "old");
}

TEST_F(CopyQuestions, ReplacingALinkReplacesTheLinkNotItsTarget) {
  write_file(source() / "a.txt", "new");
  write_file(root() / "elsewhere.txt", "untouched");
  fs::create_symlink(root() / "elsewhere.txt", destination() / "a.txt");
  EXPECT_EQ(outcome_of(copy({source() / "a.txt"}, {{"conflictPolicy", "replace_all"}}))["success"],
            true);
  // Both this and the last check are needed. Had the copy written through the link, reading a.txt
  // would still give "new", but elsewhere.txt would have changed.
  EXPECT_FALSE(fs::is_symlink(destination() / "a.txt"));
  EXPECT_EQ(read_file(destination() / "a.txt"), "new");
  EXPECT_EQ(read_file(root() / "elsewhere.txt"), "untouched");
}

TEST_F(CopyQuestions, AReplaceThatFailsKeepsWhatWasThereAndAsksAboutTheFailure) {
  write_file(source() / "a.txt", "new");
  // A folder with something in it stands where the file should go, so the replace is allowed by
  // the policy and yet can't be carried out.
  fs::create_directories(destination() / "a.txt");
  write_file(destination() / "a.txt" / "inside", "kept");
  start(copy_args({source() / "a.txt"}, destination(), {{"conflictPolicy", "replace_all"}}));
  const std::string asked = question(1);
  // This is a failure question, not a collision one: "retry" is offered and the replace choices
  // are gone.
  EXPECT_NE(asked.find(R"("choices":["retry","skip","skip_all","abort"])"), std::string::npos);
  EXPECT_NE(asked.find("(os error 21)"), std::string::npos) << asked;
  answer("skip");
  const json::Value outcome = outcome_of(reply());
  EXPECT_EQ(outcome["files_failed"], 1);
  EXPECT_EQ(read_file(destination() / "a.txt" / "inside"), "kept");
  // The failed replace must not leave its temporary file behind either.
  EXPECT_EQ(tx::test::names_in(destination()), std::vector<std::string>{"a.txt"});
}

TEST_F(CopyQuestions, AnExistingItemThatIsTheSourceItselfIsNeverReplaced) {
  fs::create_directories(source() / "tree");
  fs::create_directories(destination() / "tree");
  write_file(source() / "tree" / "a.txt", "data");
  // A hard link gives one file two different paths, so comparing paths would not reveal that
  // source and destination are the same item.
  fs::create_hard_link(source() / "tree" / "a.txt", destination() / "tree" / "a.txt");
  start(copy_args({source() / "tree"}, destination(), {{"conflictPolicy", "replace_all"}}));
  const std::string from = (source() / "tree" / "a.txt").string();
  // The existing folder "tree" raised no question of its own; the first one is about the file
  // inside it. Here item_name is the bare name, where a selected file's collision gives the full
  // path.
  EXPECT_EQ(question(1),
            R"({"op_id":"copy-1","operation":"copy","item_name":"a.txt","error":"Source and destination are the same item","choices":["retry","skip","skip_all","abort"],"source_path":")" +
                from + R"("})");
  answer("skip");
  EXPECT_EQ(outcome_of(reply())["failed_items"][0], from + ": Source and destination are the same item");
  EXPECT_EQ(read_file(source() / "tree" / "a.txt"), "data");
}

TEST_F(CopyQuestions, SkipAllAnswersLaterFailuresWithoutAsking) {
  // Pipes are made anew at the destination, which never replaces a name.
  for (const char* name : {"p1", "p2", "p3"}) {
    ASSERT_EQ(::mkfifo((source() / name).c_str(), 0600), 0);
    write_file(destination() / name, "taken");
  }
  start(copy_args({source() / "p1", source() / "p2", source() / "p3"}, destination()));
  // This comes as a failure and not as a "destination_exists" collision, so the item's name stands
  // in front of the message.
  EXPECT_NE(question(1).find(R"("error":"p1: Destination already contains an item with that name")"),
            std::string::npos);
  answer("skip_all");
  const json::Value outcome = outcome_of(reply());
  EXPECT_EQ(payloads("op-prompt").size(), 1u);
  // p1 failed by the answer, p2 and p3 without being asked about.
  EXPECT_EQ(outcome["files_failed"], 3);
  EXPECT_EQ(outcome["failed_items"][2],
            (source() / "p3").string() + ": p3: Destination already contains an item with that name");
  EXPECT_EQ(read_file(destination() / "p3"), "taken");
}

TEST_F(CopyQuestions, SpecialItemsAreMadeAnewAndAnExistingOneIsNeverReplacedWithoutAsking) {
  ASSERT_EQ(::mkfifo((source() / "pipe").c_str(), 0640), 0);
  start(copy_args({source() / "pipe"}, destination()));
  EXPECT_EQ(outcome_of(reply())["message"], "Copied 1 item(s)");
  // symlink_status looks at the item itself, so a link leading to a pipe would not pass.
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(destination() / "pipe")));

  // Both rounds meet the pipe that the first run made. Merge keeps it and reports that unasked;
  // replace_all still has to ask, and "skip" gives a different failure text.
  for (const char* policy : {"merge", "replace_all"}) {
    start(copy_args({source() / "pipe"}, destination(), {{"conflictPolicy", policy}}));
    if (std::string(policy) == "replace_all") {
      EXPECT_NE(question(1).find(R"("prompt_kind":"special_destination_exists")"), std::string::npos);
      answer("skip");
    }
    EXPECT_EQ(outcome_of(reply())["failed_items"][0],
              (source() / "pipe").string() + (std::string(policy) == "merge"
                                                  ? ": Special destination item preserved by Merge"
                                                  : ": Special destination item was not overwritten"));
  }
}

TEST_F(CopyQuestions, ASourceChangedSincePlanningIsNotCopiedInItsNewState) {
  hold_before_b();
  // The new text differs in length as well (24 bytes against 7), so the change does not show in
  // the file's time alone.
  write_file(source() / "b.txt", "rewritten after planning");
  answer("skip");
  const std::string changed = "Source changed after planning: " + (source() / "b.txt").string() +
                              ". Restart the copy to use the new source state.";
  EXPECT_NE(question(2).find(changed), std::string::npos);
  answer("retry");  // fails the same way while the source stays changed
  EXPECT_NE(question(3).find(changed), std::string::npos);
  answer("skip");
  const json::Value outcome = outcome_of(reply());
  // Index 0 is a.txt, skipped at the first question. The message names the path again after the
  // prefix that failed_items adds.
  EXPECT_EQ(outcome["failed_items"][1], (source() / "b.txt").string() + ": " + changed);
  EXPECT_FALSE(fs::exists(destination() / "b.txt"));
}

// A planned file that a FIFO replaced while the run waited is caught by the
// check before its copy: it is never opened, so nothing waits for a writer.
TEST_F(CopyQuestions, AFifoSwappedInAfterPlanningIsNeverOpened) {
  hold_before_b();
  // mkfifo fails on a name that exists, so the planned file has to go first.
  fs::remove(source() / "b.txt");
  ASSERT_EQ(::mkfifo((source() / "b.txt").c_str(), 0600), 0);
  // Set up after the swap and before the answer that lets the run go on: opens of the earlier
  // regular file stay out of it, and those of the FIFO are seen.
  const tx::test::OpenWatch watch(source() / "b.txt");
  answer("skip");
  EXPECT_NE(question(2).find("Source changed after planning: " + (source() / "b.txt").string()),
            std::string::npos);
  answer("skip");
  EXPECT_EQ(outcome_of(reply())["files_failed"], 2);
  EXPECT_FALSE(watch.touched());
  EXPECT_FALSE(fs::exists(destination() / "b.txt"));
}

}  // namespace
}  // namespace tx::copyplan::test
