// Root backups: verified copies named by operation and root key, the
// destination store of a whole-root transfer, and copies that are never
// replaced.
#include <gtest/gtest.h>

#include "journal_fixture.h"
#include "portable_metadata/journal_operations.h"
#include "portable_metadata/metadata_store.h"
#include "portable_metadata/root_backups.h"

namespace tx::portable_metadata {
namespace root_backups_test {

using test::journal_request;
using test::result_text;

// Drives snapshot_journal_root against temporary roots and a temporary journal folder, then checks
// the reply, the root_backups rows and the copied files. An operation has to be prepared in the
// journal before a snapshot can succeed, because the call looks up the operation and its root
// there. A copy becomes a finished file with a journal row after its check passes; failing_check
// replaces that check in one test to show the other outcome. The last test extends the same path
// to the stores of destination roots.
std::string failing_check() { return "*** in database main ***\nPage 2: btree page damaged"; }

TEST(RootBackups, ACopyPassesItsCheckHoldsTheRowsAndIsNeverReplaced) {
  test::MetadataRoot root;
  test::label_photo_items(root);
  test::JournalFolder folder;
  // Nothing has been prepared in this journal yet, which is a different refusal from the unknown
  // operation name tried after the preparation below.
  EXPECT_EQ(result_text(snapshot_journal_root(folder.journal(), "op", root.root())), std::string(kReceiptUnavailable));
  ASSERT_TRUE(prepare_journal_operation(folder.journal(), "op", {journal_request(root.root(), root.item("photos"), "/d")}));
  EXPECT_EQ(result_text(snapshot_journal_root(folder.journal(), "other", root.root())), std::string(kReceiptNotFound));
  // "photos" lies inside the requested root, but the lookup goes by root, so an item's path does
  // not match.
  EXPECT_EQ(result_text(snapshot_journal_root(folder.journal(), "op", root.item("photos"))), std::string(kRootNotInReceipt));

  // A committed change still only in the store's write-ahead log is copied.
  auto writer = open_metadata_store(root.root());
  ASSERT_TRUE(writer);
  // The writer stays open across the snapshot: SQLite folds the write-ahead log into the main file
  // when the last connection closes, and a plain file copy would then pass as well.
  ASSERT_TRUE(writer->execute("INSERT INTO item_tags VALUES ('late.jpg', 't-family', 'T9')"));
  // The trailing slash must not count: the expected file name and the journal row below both use
  // the root without it.
  const auto backup = snapshot_journal_root(folder.journal(), "op", root.root() + "/");
  ASSERT_TRUE(backup) << result_text(backup);
  const auto expected = folder.config() / "metadata-root-backups" / (root_backup_name("op", root.root()) + ".sqlite");
  EXPECT_EQ(*backup, expected.string());
  EXPECT_EQ(test::sqlite_tool_rows(*backup, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  const std::string all_items = "SELECT rel_path, tag_id FROM item_tags ORDER BY rel_path";
  EXPECT_EQ(test::sqlite_tool_rows(*backup, all_items), root.tool_rows(all_items));
  EXPECT_EQ(folder.rows("SELECT * FROM root_backups"), std::vector<std::string>{"op|" + root.root() + "|" + *backup});

  // A later change is not in it, and a second backup is refused.
  ASSERT_TRUE(writer->execute("DELETE FROM item_tags"));
  EXPECT_EQ(result_text(snapshot_journal_root(folder.journal(), "op", root.root())), std::string(kBackupExists));
  // The live table is empty by now, so the 3 comes from the copy: the late.jpg row and the two
  // that were there before it.
  EXPECT_EQ(test::sqlite_tool_rows(*backup, "SELECT count(*) FROM item_tags"), std::vector<std::string>{"3"});
}

TEST(RootBackups, ACopyFailingItsCheckStaysPendingWithoutARow) {
  test::MetadataRoot root;
  test::label_photo_items(root);
  test::JournalFolder folder;
  ASSERT_TRUE(prepare_journal_operation(folder.journal(), "op", {journal_request(root.root(), root.root(), "/d")}));
  // The override stays in force until it is reset, so it is cleared right after the call. The
  // second snapshot below then runs with the normal check, and its refusal comes from the pending
  // file already there.
  testing::set_backup_check_override(&failing_check);
  const auto refused = snapshot_journal_root(folder.journal(), "op", root.root());
  testing::set_backup_check_override(nullptr);
  EXPECT_EQ(result_text(refused), std::string(kBackupCheckFailed));
  const auto pending = folder.config() / "metadata-root-backups" / (root_backup_name("op", root.root()) + ".pending.sqlite");
  EXPECT_TRUE(std::filesystem::is_regular_file(pending));
  // Without a row the journal does not offer the failed copy as a backup.
  EXPECT_EQ(folder.rows("SELECT count(*) FROM root_backups"), std::vector<std::string>{"0"});
  // The doubtful copy is kept for review, never overwritten.
  EXPECT_EQ(result_text(snapshot_journal_root(folder.journal(), "op", root.root())), std::string(kBackupExists));
}

TEST(RootBackups, AWholeRootTransferAlsoBacksUpTheDestinationStore) {
  test::MetadataRoot source;
  test::label_photo_items(source);
  test::MetadataRoot destination;
  destination.execute("INSERT INTO item_tags VALUES ('kept.jpg', 'x', 'T')");
  test::MetadataRoot no_store;
  std::filesystem::create_directories(no_store.root());
  test::MetadataRoot odd_store;
  // A folder at the store's path exists but is not a regular file.
  std::filesystem::create_directories(metadata_store_path(odd_store.root()));
  test::JournalFolder folder;
  // Two backups are expected from these four requests. The first moves the whole root and adds the
  // destination's store. The second names the source root again once slashes are dropped, the
  // third leads to a root with no store to copy, and the fourth moves just an item, so its odd
  // store is not looked at and the call succeeds.
  ASSERT_TRUE(prepare_journal_operation(folder.journal(), "op",
                                        {journal_request(source.root(), source.root(), destination.root()),
                                         journal_request(source.root(), source.root() + "/", source.root() + "//"),
                                         journal_request(source.root(), source.root(), no_store.root()),
                                         journal_request(source.root(), source.item("photos"), odd_store.root())}));
  ASSERT_TRUE(snapshot_journal_root(folder.journal(), "op", source.root()));
  auto both = std::vector<std::string>{source.root(), destination.root()};
  // The temporary paths have no known order, so they are sorted to match the query's ORDER BY.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(folder.rows("SELECT root_path FROM root_backups ORDER BY root_path"), both);
  const auto copied = folder.rows("SELECT backup_path FROM root_backups WHERE root_path='" + destination.root() + "'");
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(test::sqlite_tool_rows(copied[0], "SELECT rel_path FROM item_tags"), std::vector<std::string>{"kept.jpg"});

  // A destination store that is a folder stops the call; the root's backup stays recorded.
  test::JournalFolder second;
  // The same odd store now receives the whole root, so its store has to be copied and the call
  // fails.
  ASSERT_TRUE(prepare_journal_operation(second.journal(), "op", {journal_request(source.root(), source.root(), odd_store.root())}));
  EXPECT_EQ(result_text(snapshot_journal_root(second.journal(), "op", source.root())), std::string(kDestinationStoreNotRegular));
  EXPECT_EQ(second.rows("SELECT root_path FROM root_backups"), std::vector<std::string>{source.root()});
}

}  // namespace root_backups_test
}  // namespace tx::portable_metadata
