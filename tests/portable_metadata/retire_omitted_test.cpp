// Retiring what a confirmed move left behind: the refusal order, the kinds
// that were not carried, and keys that keep case.
#include <gtest/gtest.h>

#include <fstream>

#include "journal_fixture.h"
#include "portable_metadata/journal_database.h"
#include "portable_metadata/journal_operations.h"
#include "portable_metadata/metadata_receipt.h"
#include "portable_metadata/retire_omitted.h"

namespace tx::portable_metadata {
namespace retire_omitted_test {

using test::journal_request;
using test::result_text;

// Builds a move, as no copy flag is passed. A kind set to false is one the move leaves behind, and
// so one that retiring has to delete at the source. The destination is only a recorded path;
// nothing is created there.
JournalRequest move_request(const test::MetadataRoot& root, std::string_view source, bool labels, bool tags) {
  auto request = journal_request(root.root(), root.item(source), "/elsewhere/" + std::string(source));
  request.transfer_labels = labels;
  request.transfer_tags = tags;
  return request;
}

// Stores a successful outcome for an operation that has already been prepared. The completed paths
// decide which of the saved items count as moved.
void record_moved(const test::JournalFolder& folder, std::string_view id, std::vector<std::string> completed) {
  const auto recorded = record_native_file_outcome(folder.journal(), id, {.completed_sources = std::move(completed), .success = true});
  ASSERT_TRUE(recorded) << result_text(recorded);
}

TEST(RetireOmitted, DeletesOnlyTheKindsTheMoveDidNotCarry) {
  test::MetadataRoot root;
  test::label_photo_items(root);
  test::JournalFolder folder;
  // Labels are omitted and tags carried, so only the label side may be deleted below.
  ASSERT_TRUE(prepare_journal_operation(folder.journal(), "labels-left", {move_request(root, "photos", false, true)}));
  record_moved(folder, "labels-left", {root.item("photos")});
  ASSERT_EQ(result_text(retire_omitted_assignments(folder.journal(), "labels-left", 0)), "ok");
  // "photos2/c.jpg" shares its first letters with "photos" but is not inside it, so its row stays.
  EXPECT_EQ(root.tool_rows("SELECT rel_path FROM item_metadata ORDER BY rel_path"),
            (std::vector<std::string>{"photo.jpg", "photos2/c.jpg"}));
  // Pending labels and their history belong to the label kind and go together with the label rows.
  EXPECT_EQ(root.tool_rows("SELECT count(*) FROM label_conflicts"), std::vector<std::string>{"0"});
  EXPECT_EQ(root.tool_rows("SELECT count(*) FROM label_conflict_history"), std::vector<std::string>{"0"});
  EXPECT_EQ(root.tool_rows("SELECT rel_path FROM item_tags ORDER BY rel_path"),
            (std::vector<std::string>{"photo.jpg", "photos/a.jpg"}));
  // Again: the label rows are gone, so they differ from the saved versions.
  EXPECT_EQ(result_text(retire_omitted_assignments(folder.journal(), "labels-left", 0)), std::string(kSourceMetadataChanged));
}

TEST(RetireOmitted, KeysKeepCase) {
  test::MetadataRoot root;
  // Two items whose keys differ only in case, both with a label and a tag. A comparison that
  // ignores case would delete the rows of both.
  root.execute("INSERT INTO item_metadata VALUES ('photo.jpg', 'draft', 'T'), ('Photo.jpg', 'review', 'T');"
               "INSERT INTO item_tags VALUES ('photo.jpg', 'x', 'T'), ('Photo.jpg', 'x', 'T')");
  // Only the capitalised file is on disk. On a file system that keeps case apart, it must not be
  // taken for the moved "photo.jpg", which would then count as still existing.
  std::ofstream(root.item("Photo.jpg")) << "stays";
  test::JournalFolder folder;
  // Neither kind is carried, so both the label and the tag of "photo.jpg" have to go.
  ASSERT_TRUE(prepare_journal_operation(folder.journal(), "op", {move_request(root, "photo.jpg", false, false)}));
  record_moved(folder, "op", {root.item("photo.jpg")});
  ASSERT_EQ(result_text(retire_omitted_assignments(folder.journal(), "op", 0)), "ok");
  EXPECT_EQ(root.tool_rows("SELECT rel_path || ':' || label_id FROM item_metadata"), std::vector<std::string>{"Photo.jpg:review"});
  EXPECT_EQ(root.tool_rows("SELECT rel_path FROM item_tags"), std::vector<std::string>{"Photo.jpg"});
}

TEST(RetireOmitted, RefusalsComeInOrderAndDeleteNothing) {
  test::MetadataRoot root;
  test::label_photo_items(root);
  test::JournalFolder folder;
  const auto journal = folder.journal();
  // No operation has been prepared yet, so there is no journal to read.
  EXPECT_EQ(result_text(retire_omitted_assignments(journal, "op", 0)), std::string(kReceiptUnavailable));

  ASSERT_TRUE(prepare_journal_operation(journal, "copy", {journal_request(root.root(), root.item("photos"), "/d", true)}));
  // Index 0 omits labels, index 1 names an item without metadata, and index 2 carries both kinds.
  // Index 3 is thus the first one out of range.
  ASSERT_TRUE(prepare_journal_operation(journal, "move",
                                        {move_request(root, "photos", false, true), move_request(root, "none", false, true),
                                         move_request(root, "photo.jpg", true, true)}));
  ASSERT_TRUE(prepare_journal_operation(journal, "both", {move_request(root, "photos", true, true)}));
  EXPECT_EQ(result_text(retire_omitted_assignments(journal, "other", 0)), std::string(kReceiptNotFound));
  EXPECT_EQ(result_text(retire_omitted_assignments(journal, "move", 3)), std::string(kRecoveryItemNotFound));
  EXPECT_EQ(result_text(retire_omitted_assignments(journal, "copy", 0)), std::string(kCopiedSourcesKept));
  // Index 1 has nothing to retire, yet without an outcome it is refused; the outcome is asked for
  // first.
  EXPECT_EQ(result_text(retire_omitted_assignments(journal, "move", 1)), std::string(kFileOutcomeMissing));

  // Confirms one item inside "photos" and leaves out "photo.jpg". That is why index 2 is answered
  // with kNoConfirmedMove, although it has no omitted kind.
  record_moved(folder, "move", {root.item("photos/a.jpg"), root.item("none")});
  EXPECT_EQ(result_text(retire_omitted_assignments(journal, "move", 1)), "ok");  // nothing captured
  EXPECT_EQ(result_text(retire_omitted_assignments(journal, "move", 2)), std::string(kNoConfirmedMove));
  std::filesystem::create_directories(root.item("photos"));
  // The link's target does not exist, so a check that follows links would call the path absent.
  // The link itself has to count as something still there.
  std::filesystem::create_symlink("/nowhere", root.item("photos/a.jpg"));
  EXPECT_EQ(result_text(retire_omitted_assignments(journal, "move", 0)), std::string(kSourceStillExists));
  std::filesystem::remove(root.item("photos/a.jpg"));
  std::ofstream(root.item("photos/file")) << "x";
  {  // the moved item's folder is a file now: its absence cannot be told
    auto journal_connection = open_metadata_journal(journal);
    // The outcome and the saved assignment are rewritten alike. If only one changed, the item
    // would no longer be confirmed and the check for its absence would not be reached.
    ASSERT_TRUE(journal_connection->execute(
        "UPDATE operations SET file_outcome=replace(file_outcome, 'photos/a.jpg', 'photos/file/a.jpg') WHERE id='move';"
        "UPDATE operations SET snapshot=replace(snapshot, '\"path\":\"photos/a.jpg\"', '\"path\":\"photos/file/a.jpg\"') "
        "WHERE id='move'"));
  }
  EXPECT_EQ(result_text(retire_omitted_assignments(journal, "move", 0)), std::string(kSourceUnchecked));

  // The store changed since the capture.
  record_moved(folder, "both", {root.item("photos")});
  EXPECT_EQ(result_text(retire_omitted_assignments(journal, "both", 0)), "ok");  // nothing omitted
  ASSERT_TRUE(prepare_journal_operation(journal, "changed", {move_request(root, "photos", false, true)}));
  record_moved(folder, "changed", {root.item("photos")});
  // Only the timestamp changes, the label stays the same; that is enough for the row to differ
  // from its saved version.
  root.execute("UPDATE item_metadata SET updated_at='T7' WHERE rel_path='photos/sub/b.jpg'");
  const auto before = root.tool_rows("SELECT * FROM item_metadata ORDER BY rel_path");
  EXPECT_EQ(result_text(retire_omitted_assignments(journal, "changed", 0)), std::string(kSourceMetadataChanged));
  // The comparison takes in whole rows, so a refusal that had already deleted part of them would
  // show.
  EXPECT_EQ(root.tool_rows("SELECT * FROM item_metadata ORDER BY rel_path"), before);

  // Versions that do not cover the assignments; without any, no item is
  // confirmed at all. A store that went away.
  {
    auto journal_connection = open_metadata_journal(journal);
    auto text = read_operation_snapshot(*journal_connection, "changed");
    ASSERT_TRUE(text && *text);
    auto snapshots = parse_snapshot_list(**text);
    ASSERT_TRUE(snapshots);
    // Leaves one assignment without a version. The store still differs from the capture as well,
    // so the answer below shows that the versions are checked for completeness before they are
    // compared.
    snapshots->front().versions.pop_back();
    auto update = journal_connection->prepare("UPDATE operations SET snapshot=?1 WHERE id='changed'");
    update->bind(1, serialize_snapshot_list(*snapshots));
    ASSERT_TRUE(update->run());
  }
  EXPECT_EQ(result_text(retire_omitted_assignments(journal, "changed", 0)), std::string(kVersionsUnavailable));
  {
    auto journal_connection = open_metadata_journal(journal);
    // Cuts the text before the versions and closes the object and the list again, which works
    // because the versions come last in the only snapshot. For example, [{"a":1,"versions":[]}]
    // has the comma at position 8, so 7 characters are kept and the result is [{"a":1}].
    ASSERT_TRUE(journal_connection->execute(
        "UPDATE operations SET snapshot=substr(snapshot, 1, instr(snapshot, ',\"versions\"') - 1) || '}]' WHERE id='changed'"));
  }
  EXPECT_EQ(result_text(retire_omitted_assignments(journal, "changed", 0)), std::string(kNoConfirmedMove));
  // Tags are omitted here so that there is work to do in the store; with both kinds carried the
  // answer could be "ok", as for "both" above.
  ASSERT_TRUE(prepare_journal_operation(journal, "gone", {move_request(root, "photos", true, false)}));
  record_moved(folder, "gone", {root.item("photos")});
  // The store goes only after the operation has been prepared, because the capture has to read it.
  std::filesystem::remove_all(std::filesystem::path(root.root()) / ".tx");
  EXPECT_EQ(result_text(retire_omitted_assignments(journal, "gone", 0)), std::string(kRetireStoreUnavailable));
}

}  // namespace retire_omitted_test
}  // namespace tx::portable_metadata
