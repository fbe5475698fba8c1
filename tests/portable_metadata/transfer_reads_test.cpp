// What one item key carries into a transfer, which keys a subtree holds, the
// probes of older stores and the identifier work of a catalog import.
#include <gtest/gtest.h>

#include <filesystem>

#include "json/json.h"
#include "portable_metadata/transfer_reads.h"
#include "store_fixture.h"

namespace tx::portable_metadata {
namespace transfer_reads_test {

using test::result_text;

// Tests the read side of a transfer: which keys a subtree holds, what each key carries, which
// optional tables a store has, and how label ids and paths are translated. The first test works
// through open_store on one seeded root and later deletes or corrupts rows, so its normal reads
// must come before those steps. The table probe uses a bare database made by hand, and the
// remaining tests need no database at all.
platform::SqliteConnection open_store(const test::MetadataRoot& root) {
  auto connection = open_metadata_store(root.root());
  EXPECT_TRUE(connection) << result_text(connection);
  return connection ? std::move(*connection) : platform::SqliteConnection();
}

TEST(TransferReads, AnItemsAssignmentAndItsSubtree) {
  test::MetadataRoot root;
  // The keys are spread over tables on purpose: a/b/d occurs just as a conflict and z just as a
  // tag, so reading item_metadata alone would miss them. a/bc shares the text "a/b" but is a
  // sibling.
  root.execute(
      "INSERT INTO item_metadata VALUES ('a/b', 'draft', 't1'), ('a/b/c', NULL, 't2'), ('a/bc', 'review', 't3');"
      "INSERT INTO item_tags VALUES ('a/b/c', 'x', 't'), ('a/b/c', 'y', 't'), ('z', 'x', 't');"
      "INSERT INTO label_conflicts VALUES ('a/b', 'review', 't'), ('a/b/d', 'draft', 't');"
      "INSERT INTO label_conflict_catalogs VALUES ('cat1', '[[],[]]');"
      "INSERT INTO label_conflict_history VALUES ('a/b', 'review', 'draft', 'cat1', 't9')");
  auto connection = open_store(root);

  // The keys are sorted before comparison, so no test relies on the order in which they are
  // returned.
  const auto keys = [&](std::string_view subtree) {
    auto found = subtree_item_keys(connection, subtree);
    EXPECT_TRUE(found) << result_text(found);
    auto sorted = found ? *found : std::vector<std::string>{};
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  };
  EXPECT_EQ(keys("a/b"), (std::vector<std::string>{"a/b", "a/b/c", "a/b/d"}));
  // The empty key means the whole root. a/b has rows in three tables and still appears once.
  EXPECT_EQ(keys(""), (std::vector<std::string>{"a/b", "a/b/c", "a/b/d", "a/bc", "z"}));
  // Nothing is stored at or below this key, and its parent a/b/c is not pulled in.
  EXPECT_TRUE(keys("a/b/c/e").empty());

  const auto collected = collect_subtree_assignments(connection, "a/b");
  ASSERT_TRUE(collected) << result_text(collected);
  std::vector<std::string> texts;
  for (const auto& assignment : *collected) texts.push_back(json::to_text(assignment));
  std::sort(texts.begin(), texts.end());
  // A row with a NULL label keeps its timestamp, as a/b/c does with t2, while a/b/d has no such
  // row and gets null for both. History carries the text of the saved catalog, found through cat1,
  // and not just its id.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       R"({"path":"a/b","label":"draft","label_updated_at":"t1","tags":[],"conflicts":["review"],)"
                       R"("history":[{"label_id":"review","chosen_label_id":"draft","catalog_id":"cat1",)"
                       R"("catalog":"[[],[]]","created_at":"t9"}]})",
                       R"({"path":"a/b/c","label":null,"label_updated_at":"t2","tags":["x","y"],"conflicts":[],)"
                       R"("history":[]})",
                       R"({"path":"a/b/d","label":null,"label_updated_at":null,"tags":[],"conflicts":["draft"],)"
                       R"("history":[]})"}));

  // A key outside the subtree is skipped without a read.
  const auto skipped = read_item_assignment(connection, "a/b", "a/bc");
  ASSERT_TRUE(skipped) << result_text(skipped);
  // The read succeeds but holds no assignment, which sets a skipped key apart from a failed read.
  EXPECT_FALSE(*skipped);

  // One history row without its saved catalog fails the whole collection.
  ASSERT_TRUE(connection.execute("DELETE FROM label_conflict_catalogs"));
  EXPECT_EQ(result_text(collect_subtree_assignments(connection, "")), "A saved label catalog is missing.");
  // A stored value of the wrong kind is the wrapper's type error.
  ASSERT_TRUE(connection.execute("DELETE FROM label_conflict_history; UPDATE item_tags SET tag_id = x'07' WHERE rel_path = 'z'"));
  // SQLite keeps a blob as a blob even in a text column, so the bad value reaches the reader. It
  // is reported with its column, not converted or dropped.
  EXPECT_EQ(result_text(read_item_assignment(connection, "", "z")),
            "Invalid column type Blob at index: 0, name: tag_id (expected Text)");
}

// A key is inside when it equals the subtree or continues it with "/". The key a/b0 is a boundary
// case: "0" follows "/" directly in ASCII, so it sorts right after the keys that begin with
// "a/b/".
TEST(TransferReads, SubtreeMembership) {
  const struct {
    std::string subtree;
    std::string key;
    bool inside;
  } cases[] = {
      {"a/b", "a/b", true}, {"a/b", "a/b/c", true}, {"a/b", "a/bc", false}, {"a/b", "a", false},
      {"", "anything", true}, {"a/b", "a/b0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_in_subtree(c.subtree, c.key), c.inside) << c.subtree << " " << c.key;
}

TEST(TransferReads, ProbesAnswerForAStoreWrittenBeforeTheOptionalTables) {
  test::TempDir folder;
  // The file is opened directly, not through open_metadata_store, so it holds just the tables
  // created below.
  auto old = platform::SqliteConnection::open((folder.path() / "old.sqlite").string(),
                                              platform::SqliteAccess::ReadWriteCreate, 5000);
  ASSERT_TRUE(old) << result_text(old);
  ASSERT_TRUE(old->execute("CREATE TABLE item_metadata (rel_path TEXT); CREATE TABLE stack_items (x)"));
  const struct {
    OptionalMetadataTable table;
    bool exists;
  } cases[] = {{OptionalMetadataTable::LabelConflicts, false},
               {OptionalMetadataTable::LabelConflictHistory, false},
               {OptionalMetadataTable::StackItems, true}};
  // An absent table is a successful answer of false, not an error. stack_items has a single column
  // x and still counts as present, so the probe does not depend on the columns.
  for (const auto& c : cases) {
    const auto exists = metadata_table_exists(*old, c.table);
    ASSERT_TRUE(exists) << result_text(exists);
    EXPECT_EQ(*exists, c.exists);
  }
}

TEST(TransferReads, IdentifierFunctionsTreatAMissingWorkflowAsDefault) {
  const auto label = [](std::string id, std::optional<std::string> workflow) {
    return LabelDefinition{.id = std::move(id), .workflow_id = std::move(workflow), .name = "n", .color = "c"};
  };
  const std::vector<LabelDefinition> catalog = {label("a", std::nullopt), label("b", "w"), label("c", "default"),
                                                label("d", "v")};
  // Label a has no workflow and counts as "default", b gives "w", and the unknown id "gone" is
  // passed over without an error.
  EXPECT_EQ(workflow_ids_of_labels(catalog, {"a", "b", "gone"}, true), (IdSet{"default", "w"}));
  // With the flag off the result is empty even though label a exists.
  EXPECT_TRUE(workflow_ids_of_labels(catalog, {"a"}, false).empty());
  EXPECT_TRUE(workflow_ids_of_labels(catalog, {}, true).empty());
  std::vector<std::string> ids;
  for (const auto& each : labels_of_workflow(catalog, "default")) ids.push_back(each.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));
  // Each label takes the prefix of its own workflow. Label b is left out because "w" is not among
  // the requested workflows.
  EXPECT_EQ(imported_label_ids(catalog, {"default", "v"}, {{"default", "tx-import-1-"}, {"v", "tx-import-2-"}}),
            (IdMap{{"a", "tx-import-1-a"}, {"c", "tx-import-1-c"}, {"d", "tx-import-2-d"}}));

  EXPECT_TRUE(conflict_label_definitions({}, catalog)->empty());
  const auto found = conflict_label_definitions({"d", "a"}, catalog);
  ASSERT_TRUE(found) << result_text(found);
  // The definitions follow the order of the requested ids, not of the catalog: "d" was asked for
  // first, and it is the catalog's last entry.
  EXPECT_EQ((*found)[0], catalog[3]);
  // One unknown id fails the whole call although "a" is known, and the message names it.
  EXPECT_EQ(result_text(conflict_label_definitions({"a", "zz"}, catalog)), "Conflict references missing label: zz");
}

TEST(TransferReads, PathMappingsBecomeKeyPairs) {
  const std::vector<TransferPathMapping> mappings = {{"/src/A/x.jpg", "/dst/B/"}, {"/src", "/dst/B/y"}};
  const auto pairs = map_transfer_path_keys(mappings, "/src", "/dst/B");
  ASSERT_TRUE(pairs) << result_text(pairs);
  // A path equal to its root becomes the empty key, with or without a trailing "/": /dst/B/ gives
  // "" and /dst/B/y gives "y".
  EXPECT_EQ(*pairs, (std::vector<TransferKeyPair>{{"A/x.jpg", ""}, {"", "y"}}));
  // /srcx/a begins with the text /src but is not below that folder, and /dst/a lies beside /dst/B.
  // Either one refuses the whole list, even with a valid mapping ahead of it.
  for (const auto& outside : {TransferPathMapping{"/srcx/a", "/dst/B/a"}, TransferPathMapping{"/src/a", "/dst/a"}}) {
    EXPECT_EQ(result_text(map_transfer_path_keys({mappings[0], outside}, "/src", "/dst/B")),
              "Metadata path is outside its managed root");
  }
}

}  // namespace transfer_reads_test
}  // namespace tx::portable_metadata
