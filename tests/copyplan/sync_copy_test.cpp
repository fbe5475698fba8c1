// The copy phase of a folder synchronisation: actions with explicit
// destinations, refused as error texts before anything is written.
#include "copyplan/copy_fixture.h"
#include "copyplan/sync_copy.h"

namespace tx::copyplan::test {
namespace {

using tx::test::read_file;
using tx::test::write_file;

// Fixture for the copy tests. Most cases go through sync(), which flattens a result into one
// string so that a finished run and a refusal are compared in the same way, told apart by their
// prefix.
class SyncCopy : public ::testing::Test, public CopyWorld {
 public:
  // CopyWorld is a base class, so registry_ is already built when control_ is initialised from it.
  // The literal has to match id_, which goes into each CopyStart next to the control.
  SyncCopy() : control_(*registry_.register_operation_control("sync-1")) {}

  // "ok {message}" or "err {text}".
  std::string sync(std::vector<SyncCopyAction> actions) {
    const CopyStart start{app(), registry_, planning(), id_, control_};
    auto result = run_sync_copy(start, actions, false, records::LocalCopyConflictPolicy::Prompt);
    return result ? "ok " + result->outcome.message : "err " + result.error().text();
  }
  std::string src(std::string_view name) const { return (source() / name).string(); }
  std::string dst(std::string_view name) const { return (destination() / name).string(); }

  std::string id_ = "sync-1";
  operations::OperationControl control_;
};

TEST_F(SyncCopy, CopiesEachActionToItsOwnPath) {
  write_file(source() / "a.txt", "a");
  fs::create_directories(source() / "tree");
  write_file(source() / "tree" / "b", "b");
  // An empty list is a success with its own message, not an error.
  EXPECT_EQ(sync({}), "ok No copy actions");
  // The three items are a.txt, the folder tree and the file b inside it. The parent "deep" does
  // not exist beforehand and is not counted.
  EXPECT_EQ(sync({{src("a.txt"), dst("renamed.txt")}, {src("tree"), dst("deep/tree")}}),
            "ok Copied 3 item(s)");
  EXPECT_EQ(read_file(destination() / "renamed.txt"), "a");
  EXPECT_EQ(read_file(destination() / "deep" / "tree" / "b"), "b");
}

TEST_F(SyncCopy, RefusalsAreErrorTextsAndWriteNothing) {
  write_file(source() / "a.txt", "a");
  fs::create_directories(source() / "tree" / "sub");
  fs::create_symlink(source(), root() / "alias-of-source");
  // The first pair is valid on its own. One bad pair refuses the whole call, so a.txt must not be
  // copied either, which the emptiness check at the end confirms.
  EXPECT_EQ(sync({{src("a.txt"), dst("a.txt")}, {src("a.zip::x"), dst("x")}}),
            "err Sync copy received a non-filesystem path");
  // The two paths differ as text and meet only through the symlink, so comparing strings would
  // miss that they name one file.
  EXPECT_EQ(sync({{src("a.txt"), (root() / "alias-of-source" / "a.txt").string()}}),
            "err Source and destination are the same item: " + src("a.txt"));
  // The last path component does not exist yet, so the inside test has to work for a destination
  // still to be made.
  EXPECT_EQ(sync({{src("tree"), src("tree/sub/tree")}}),
            "err Copy was not started: destination is inside a selected source folder");
  // Cancelled after the refusals because sync() hands the same control_ to each run. The pair that
  // follows is valid, so only the cancellation stops it, and that counts as ok.
  control_.cancel();
  EXPECT_EQ(sync({{src("a.txt"), dst("a.txt")}}), "ok Operation cancelled by user");
  EXPECT_TRUE(fs::is_empty(destination()));
  EXPECT_TRUE(fs::is_empty(source() / "tree" / "sub"));
}

// The synchronisation checks each pair on its own and copies the rest with
// no location test: its paths come from local folders, where "::" is a name.
TEST_F(SyncCopy, PairChecksStandAloneAndColonsAreNames) {
  write_file(source() / "a.txt", "a");
  fs::create_directories(source() / "a::b");
  write_file(source() / "a::b" / "c.txt", "c");
  EXPECT_EQ(refuse_sync_copy_action({src("a.txt"), src("a.txt")}),
            "Source and destination are the same item: " + src("a.txt"));
  // Here "::" is part of a real folder name, whereas run_sync_copy refuses a path such as
  // "a.zip::x".
  EXPECT_EQ(refuse_sync_copy_action({src("a::b"), src("a::b/inner")}),
            "Copy was not started: destination is inside a selected source folder");
  const std::vector<SyncCopyAction> actions = {{src("a::b/c.txt"), dst("x::y/c.txt")}, {src("a.txt"), dst("a.txt")}};
  for (const auto& action : actions) EXPECT_EQ(refuse_sync_copy_action(action), std::nullopt);
  const CopyStart start{app(), registry_, planning(), id_, control_};
  const auto copied = run_checked_sync_copy(start, actions, false, records::LocalCopyConflictPolicy::Prompt);
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_EQ(read_file(destination() / "x::y" / "c.txt"), "c");
  EXPECT_EQ(read_file(destination() / "a.txt"), "a");
  ASSERT_EQ(copied->records.size(), 2u);
  // Records follow the order of the actions, and the newly made folder "x::y" adds none of its
  // own.
  EXPECT_EQ(copied->records[0].source, src("a::b/c.txt"));
}

// A run whose actions carry what their checks saw plans from those looks:
// files and links as the scan plans them, and a source written after its
// check is not copied in its new state.
TEST_F(SyncCopy, ChecksSeeSourcesOnceForThePlan) {
  write_file(source() / "a.txt", "a");
  write_file(source() / "later.txt", "old");
  fs::create_symlink("a.txt", source() / "link");
  fs::create_directories(source() / "tree");
  EXPECT_FALSE(check_sync_copy_action({src("tree"), dst("tree")}).source) << "a folder is left to the scan";
  // A missing source yields no look either, just like a folder.
  EXPECT_EQ(check_sync_copy_action({src("gone"), dst("gone")}).source, std::nullopt);

  std::vector<SyncCopyAction> actions = {{src("a.txt"), dst("a.txt")}, {src("link"), dst("link")},
                                         {src("later.txt"), dst("later.txt")}};
  for (SyncCopyAction& action : actions) {
    SyncCopyCheck check = check_sync_copy_action(action);
    ASSERT_EQ(check.refusal, std::nullopt);
    ASSERT_TRUE(check.source) << action.source;
    // The look travels with its action; the run later compares the source against it.
    action.checked_source = check.source;
  }
  // The look describes the link itself, not the a.txt it points to.
  EXPECT_TRUE(S_ISLNK(actions[1].checked_source->mode));
  // The content grows from 3 to 23 bytes, so the change shows in the size even if the timestamps
  // coincide.
  write_file(source() / "later.txt", "written after the check");

  const CopyStart start{app(), registry_, planning(), id_, control_};
  // With skip_failures the changed source becomes a Skipped record, while the run still succeeds
  // and copies the other two.
  const auto copied = run_checked_sync_copy(start, actions, false, records::LocalCopyConflictPolicy::Prompt,
                                            /*skip_failures=*/true);
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_EQ(read_file(destination() / "a.txt"), "a");
  EXPECT_EQ(fs::read_symlink(destination() / "link"), "a.txt");
  EXPECT_FALSE(fs::exists(destination() / "later.txt"));
  ASSERT_EQ(copied->records.size(), 3u);
  EXPECT_EQ(copied->records[2].status, fileops::CopyItemStatus::Skipped);
  EXPECT_TRUE(copied->records[2].reason.value_or("").starts_with("Source changed after planning")) << copied->records[2].reason.value_or("");
}

}  // namespace
}  // namespace tx::copyplan::test
