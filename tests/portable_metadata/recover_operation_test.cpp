// Recovering a journaled request from its snapshot: the order of the
// refusals, the in-place definition checks within one root, and the import
// into another root, repeated.
#include <gtest/gtest.h>

#include <fstream>

#include "journal_fixture.h"
#include "portable_metadata/journal_database.h"
#include "portable_metadata/journal_operations.h"
#include "portable_metadata/recover_operation.h"
#include "portable_metadata/retire_omitted.h"
#include "transfer_fixture.h"

namespace tx::portable_metadata {
namespace recover_operation_test {

using test::result_text;

// The parent folders come first because an output stream does not create them. The stream is a
// temporary that closes at the end of its statement, so the file is on disk when this returns.
void make_file(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << "x";
}

// photos labelled "a"; photos/sub/b.jpg tagged "t" with "b" pending.
void label_photos(const test::MetadataRoot& root) {
  // The vocabulary supplies what the rows below refer to: labels "a" and "b", their workflow "wf"
  // and tag "t".
  test::add_flow_vocabulary(root);
  root.execute(
      "INSERT INTO item_metadata VALUES ('photos', 'a', 'T1');"
      "INSERT INTO item_tags VALUES ('photos/sub/b.jpg', 't', 'T2');"
      "INSERT INTO label_conflicts VALUES ('photos/sub/b.jpg', 'b', 'T3')");
}

// Inserts the row directly, under the fixed id "op" that recovering() asks for, so a test can
// journal a snapshot it has edited. The assertions need a void function, and a failed one ends
// only this helper: the calling test runs on.
void write_operation(const std::filesystem::path& journal, const std::vector<Snapshot>& snapshots,
                     const std::optional<FileOutcome>& outcome) {
  auto connection = open_metadata_journal(journal);
  ASSERT_TRUE(connection) << result_text(connection);
  auto insert = connection->prepare("INSERT INTO operations(id,created_at,snapshot,file_outcome) VALUES('op','T',?1,?2)");
  ASSERT_TRUE(insert);
  insert->bind(1, serialize_snapshot_list(snapshots));
  // Without an outcome the column is NULL. That alone does not stop a recovery: the test within
  // one root stores none and still recovers.
  if (outcome) {
    insert->bind(2, write_file_outcome(*outcome));
  } else {
    insert->bind_null(2);
  }
  ASSERT_TRUE(insert->run());
}

// Captures a copy request for "photos" (the last argument is the copy flag), saving the vocabulary
// as it stands at this moment. It uses EXPECT because ASSERT cannot be used in a function that
// returns a value; after a failure the caller goes on with an empty snapshot.
Snapshot capture(const test::MetadataRoot& root, const std::string& destination) {
  auto snapshot = capture_request_snapshot(test::journal_request(root.root(), root.item("photos"), destination, true));
  EXPECT_TRUE(snapshot) << result_text(snapshot);
  return snapshot ? *snapshot : Snapshot{};
}

// A request that gets through unless a test alters it. The index, the destination item and the
// selection keep their defaults, so the snapshot's own destination is used and everything saved is
// recovered.
RecoveryRequest recovering(std::string destination_root) {
  return {.operation_id = "op", .destination_root_path = std::move(destination_root), .reviewed = true,
          .transfer_labels = true, .transfer_tags = true};
}

// A case that breaks several checks at once fixes their order. The first is unreviewed, has no
// kind, an unknown id and no journal, and must be answered with kReviewFirst; the second still
// lacks a journal, yet kSelectMetadata wins.
TEST(RecoverOperation, RefusesInTheOrderOfItsChecks) {
  test::MetadataRoot source;
  test::MetadataRoot destination;
  test::MetadataRoot unmanaged;
  label_photos(source);
  const auto arrived = destination.item("photos");
  // The destination has to hold the saved items under the same relative paths, or the later cases
  // would stop at a missing item instead of the check they are meant for.
  make_file(arrived + "/sub/b.jpg");
  // The folder exists but gets no store, unlike the destination, which has one opened on the next
  // line. The refusal is therefore about the store and not about a missing folder.
  std::filesystem::create_directories(unmanaged.root());
  (void)test::open_transfer_store(destination);
  test::JournalFolder folder;
  auto snapshot = capture(source, arrived);
  // An assignment outside the journaled source, only reachable through a damaged or edited journal.
  auto stray = snapshot;
  stray.assignments.push_back({.path = "elsewhere"});
  // Only "photos/sub" is confirmed, while a request without a selection asks for all of "photos".
  const FileOutcome partial{.completed_sources = {source.item("photos/sub")}, .success = false, .partial_success = true};

  struct Case {
    std::string_view name;
    std::function<void(RecoveryRequest&)> change;
    std::string_view expected;
    bool with_journal = true;
    // Left without assignments, this means the captured snapshot is journaled; a case that wants
    // another one has to give it at least one assignment.
    Snapshot saved;
    std::optional<FileOutcome> outcome;
  };
  // With the unmanaged root, the destination item from the snapshot also lies outside that root,
  // but the missing store is reported first. In the last case the destination's own root takes the
  // place of "photos": "photos/sub/b.jpg" is then looked for at "sub/b.jpg", while the file lies
  // at "photos/sub/b.jpg".
  const Case cases[] = {
      {"not reviewed, nothing valid", [](auto& r) { r.reviewed = false; r.transfer_labels = r.transfer_tags = false; r.operation_id = "x"; },
       kReviewFirst, false},
      {"no kind chosen", [](auto& r) { r.transfer_labels = r.transfer_tags = false; }, kSelectMetadata, false},
      {"no journal", [](auto&) {}, kReceiptUnavailable, false},
      {"unknown operation", [](auto& r) { r.operation_id = "other"; }, kReceiptNotFound},
      {"index past the requests", [](auto& r) { r.index = 1; }, kRecoveryItemNotFound},
      {"empty selection", [](auto& r) { r.selected_paths = std::vector<std::string>{}; }, kInvalidRecoverySelection},
      {"selection in another case", [](auto& r) { r.selected_paths = std::vector<std::string>{"Photos"}; },
       kInvalidRecoverySelection},
      {"outcome not covering the selection", [](auto&) {}, kOutcomeDoesNotConfirm, true, snapshot, partial},
      {"destination item missing", [&](auto& r) { r.destination_item_path = destination.item("nowhere"); },
       kDestinationItemUnavailable},
      {"destination not managed", [&](auto& r) { r.destination_root_path = unmanaged.root(); },
       kRecoveryDestinationUnavailable},
      {"destination item outside its root", [&](auto& r) { r.destination_item_path = unmanaged.root(); },
       kOutsideManagedRoot},
      {"saved assignment outside the source", [](auto&) {}, kAssignmentOutsideSelection, true, stray},
      {"a sub-item missing at the destination", [&](auto& r) { r.destination_item_path = destination.root(); },
       kDestinationSubItemUnavailable},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    // A fresh journal per case, since the id inserted is the same for all of them. Where
    // with_journal is false nothing opens it, and that is what leads to kReceiptUnavailable.
    test::JournalFolder journal;
    if (test_case.with_journal) {
      write_operation(journal.journal(), {test_case.saved.assignments.empty() ? snapshot : test_case.saved},
                      test_case.outcome);
    }
    auto request = recovering(destination.root());
    test_case.change(request);
    EXPECT_EQ(result_text(recover_journal_operation(journal.journal(), request)), test_case.expected);
  }
  // Both counts are added into one number, so "0" means that none of the refused cases left a
  // label or tag row behind.
  EXPECT_EQ(destination.tool_rows("SELECT (SELECT COUNT(*) FROM item_metadata) + (SELECT COUNT(*) FROM item_tags)"),
            std::vector<std::string>{"0"});
  // A refusal must not create a store in a root that had none.
  EXPECT_FALSE(std::filesystem::exists(metadata_store_path(unmanaged.root())));
}

// Within one root the saved ids are used as they are, so the saved definition and the one in the
// store have to agree. A case changes one side: dropping it from the snapshot gives a "Missing"
// answer, altering the store gives "Gone" or "Changed".
TEST(RecoverOperation, WithinOneRootSavedDefinitionsMustStillMeanTheSame) {
  struct Case {
    std::string_view name;
    std::string store_change;
    std::function<void(Snapshot&)> snapshot_change;
    bool transfer_tags;
    std::string_view expected;  // empty: recovered
  };
  // Takes a pointer to member so that one helper serves the label, workflow and tag lists, whose
  // entry types differ. The id is copied into the returned closure, which outlives this call.
  const auto drop_saved = [](auto member, std::string id) {
    return [member, id](Snapshot& saved) {
      auto& list = saved.*member;
      std::erase_if(list, [&](const auto& entry) { return entry.id == id; });
    };
  };
  const std::function<void(Snapshot&)> unchanged = [](Snapshot&) {};
  // Adding label "c" leaves the "wf" row itself alone and still counts as a changed workflow, so a
  // workflow is compared together with its labels. The last case shows that tag definitions matter
  // only when tags are recovered.
  const Case cases[] = {
      {"unchanged", "", unchanged, true, ""},
      {"label not saved", "", drop_saved(&Snapshot::labels, "a"), true, kSavedLabelMissing},
      {"label gone", "DELETE FROM labels WHERE id='a'", unchanged, true, kSavedLabelGone},
      {"label changed", "UPDATE labels SET color='#z' WHERE id='a'", unchanged, true, kSavedLabelChanged},
      {"workflow not saved", "", drop_saved(&Snapshot::workflows, "wf"), true, kSavedWorkflowMissing},
      {"workflow gone", "DELETE FROM label_workflows WHERE id='wf'", unchanged, true, kSavedWorkflowGone},
      {"workflow renamed", "UPDATE label_workflows SET name='X' WHERE id='wf'", unchanged, true, kSavedWorkflowChanged},
      {"label added to the workflow", "INSERT INTO labels VALUES ('c', 'wf', 'C', '#c', '', 3, NULL, NULL, 0)",
       unchanged, true, kSavedWorkflowChanged},
      {"tag not saved", "", drop_saved(&Snapshot::tags, "t"), true, kSavedTagMissing},
      {"tag gone", "DELETE FROM tags", unchanged, true, kSavedTagGone},
      {"tag changed", "UPDATE tags SET color='#z'", unchanged, true, kSavedTagChanged},
      {"tag gone, tags not recovered", "DELETE FROM tags", unchanged, false, ""},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    test::MetadataRoot root;
    label_photos(root);
    make_file(root.item("moved/sub/b.jpg"));
    auto snapshot = capture(root, root.item("moved"));
    test_case.snapshot_change(snapshot);
    test::JournalFolder journal;
    write_operation(journal.journal(), {snapshot}, std::nullopt);
    // The store changes only after the capture. Done earlier, the snapshot would hold the changed
    // definition and both sides would agree.
    if (!test_case.store_change.empty()) root.execute(test_case.store_change);
    // The trailing slash must not make this look like another root. If it did, the labels would be
    // imported under prefixed ids, and the plain "a" and "b" expected below would not appear.
    auto request = recovering(root.root() + "/");
    request.transfer_tags = test_case.transfer_tags;
    const auto waiting = recover_journal_operation(journal.journal(), request);
    if (!test_case.expected.empty()) {
      EXPECT_EQ(result_text(waiting), test_case.expected);
      EXPECT_EQ(root.tool_rows("SELECT COUNT(*) FROM item_metadata WHERE rel_path LIKE 'moved%'"),
                std::vector<std::string>{"0"});
      // A refused result holds no count to read, so the checks below are for recovered cases only.
      continue;
    }
    ASSERT_TRUE(waiting) << result_text(waiting);
    // One item has a label pending: "moved/sub/b.jpg", with "b".
    EXPECT_EQ(*waiting, 1u);
    // The item had no label of its own, yet it gets a row with a NULL label beside its pending
    // one. This holds in the last case too, where its tag is not recovered.
    EXPECT_EQ(root.tool_rows("SELECT rel_path, label_id FROM item_metadata WHERE rel_path LIKE 'moved%' ORDER BY 1"),
              (std::vector<std::string>{"moved|a", "moved/sub/b.jpg|NULL"}));
    EXPECT_EQ(root.tool_rows("SELECT rel_path, label_id FROM label_conflicts WHERE rel_path LIKE 'moved%'"),
              std::vector<std::string>{"moved/sub/b.jpg|b"});
  }
}

TEST(RecoverOperation, IntoAnotherRootTheSnapshotsDefinitionsAreImportedAndARepeatAddsNothing) {
  test::MetadataRoot source;
  test::MetadataRoot destination;
  label_photos(source);
  make_file(destination.item("in/photos/sub/b.jpg"));
  (void)test::open_transfer_store(destination);
  test::JournalFolder journal;
  const auto snapshot = capture(source, destination.item("in/photos"));
  // The outcome names the source with a trailing slash and must still confirm "photos".
  write_operation(journal.journal(), {snapshot},
                  FileOutcome{.completed_sources = {source.item("photos/")}, .success = true});
  // The source store changes after the capture: recovery reads only the journal.
  source.execute("DELETE FROM labels WHERE id='b'; UPDATE label_workflows SET name='Later'");
  // Read after the change above, so the later comparison shows only what recovery does to the
  // source. The commas make a cross join: one row in each of the three tables gives one wide row.
  const auto source_before = source.tool_rows("SELECT * FROM item_metadata, item_tags, label_conflicts");
  // Imported labels and workflows get ids that start with a prefix derived from the source root's
  // identity, which keeps them apart from the destination's own. The tag keeps its plain id "t".
  const auto prefix = test::tool_import_prefix(test::flow_identity(source.root()));
  // The first column tells which table a row came from. UNION ALL keeps duplicates, so a second
  // import of the same rows would show, and the ordering over all columns makes the two rounds
  // comparable.
  const auto everything = "SELECT 'm', rel_path, label_id FROM item_metadata UNION ALL SELECT 't', rel_path, tag_id "
                          "FROM item_tags UNION ALL SELECT 'c', rel_path, label_id FROM label_conflicts UNION ALL "
                          "SELECT 'w', id, name FROM label_workflows ORDER BY 1, 2, 3";
  std::vector<std::string> first;
  // Both rounds answer 1 although the second adds nothing: the number tells how many items have
  // labels pending, not how many rows were written.
  for (int round = 0; round < 2; ++round) {
    const auto waiting = recover_journal_operation(journal.journal(), recovering(destination.root()));
    ASSERT_TRUE(waiting) << result_text(waiting);
    EXPECT_EQ(*waiting, 1u);
    if (round == 0) first = destination.tool_rows(everything);
  }
  // The workflow arrives as "Flow", its name at the time of the capture, and label "b" is still
  // pending although the source has since deleted it.
  EXPECT_EQ(first, (std::vector<std::string>{"c|in/photos/sub/b.jpg|" + prefix + "b", "m|in/photos|" + prefix + "a",
                                             "m|in/photos/sub/b.jpg|NULL", "t|in/photos/sub/b.jpg|t",
                                             "w|default|General", "w|" + prefix + "wf|Flow"}));
  EXPECT_EQ(destination.tool_rows(everything), first);
  EXPECT_EQ(source.tool_rows("SELECT * FROM item_metadata, item_tags, label_conflicts"), source_before);

  // One chosen item, by its saved key.
  test::MetadataRoot other;
  make_file(other.item("p/sub/b.jpg"));
  (void)test::open_transfer_store(other);
  auto chosen = recovering(other.root());
  // This overrides the destination saved in the snapshot: "p" takes the place of "photos", so
  // "photos/sub/b.jpg" lands at "p/sub/b.jpg".
  chosen.destination_item_path = other.item("p");
  chosen.selected_paths = std::vector<std::string>{"photos/sub/b.jpg"};
  ASSERT_TRUE(recover_journal_operation(journal.journal(), chosen));
  EXPECT_EQ(other.tool_rows("SELECT rel_path, tag_id FROM item_tags"), std::vector<std::string>{"p/sub/b.jpg|t"});
  // "photos" itself was not selected, so its label "a" must not reach "p".
  EXPECT_EQ(other.tool_rows("SELECT COUNT(*) FROM item_metadata WHERE rel_path='p'"), std::vector<std::string>{"0"});
}

}  // namespace recover_operation_test
}  // namespace tx::portable_metadata
