// Carrying workflows, labels and tags into another root under import ids.
#include <gtest/gtest.h>

#include "portable_metadata/transfer_definitions.h"
#include "transfer_fixture.h"

namespace tx::portable_metadata {
namespace transfer_definitions_test {

using test::result_text;

// Runs import_transfer_definitions between two separate roots and compares the returned id maps
// and the destination's rows with ids hashed by an outside tool. TwoRoots writes the source
// vocabulary before it opens that store, and its import commits when maps come back, so a later
// import in the same test meets what an earlier one wrote. A refused import returns its error
// without a commit. The connections are declared after the roots, so they are destroyed before
// them.
struct TwoRoots {
  test::MetadataRoot source_root;
  test::MetadataRoot destination_root;
  platform::SqliteConnection source;
  platform::SqliteConnection destination;

  TwoRoots() {
    test::add_flow_vocabulary(source_root);
    source = test::open_transfer_store(source_root);
    destination = test::open_transfer_store(destination_root);
  }

  Result<TransferIdMaps> import(const std::vector<Assignment>& assignments, bool labels = true, bool tags = true,
                                std::string root = {}) {
    // An empty root stands for the source's own root. Another value, such as "/elsewhere", still
    // reads the same source store but puts a different key into the generated ids.
    if (root.empty()) root = source_root.root();
    // IMMEDIATE takes SQLite's write lock at the start instead of at the first write. The
    // transaction object ends with this call, which lets the next import on the same connection
    // begin its own.
    auto writing = platform::SqliteTransaction::begin(destination, "BEGIN IMMEDIATE");
    EXPECT_TRUE(writing) << result_text(writing);
    auto maps = import_transfer_definitions(source, destination, root, assignments, labels, tags);
    if (maps) EXPECT_TRUE(writing->commit());
    return maps;
  }
};

// Builds the assignment that names which definitions are wanted. The path and timestamp are fixed
// because the assertions here depend on just the label, tag and conflict ids.
Assignment carrying(std::optional<std::string> label, std::vector<std::string> tags = {},
                    std::vector<std::string> conflicts = {}) {
  return {.path = "x", .label = std::move(label), .label_updated_at = "T", .tags = std::move(tags),
          .conflicts = std::move(conflicts)};
}

TEST(ImportDefinitions, CarriedWorkflowsGetContentIdsAndAreImportedOncePerVersion) {
  TwoRoots roots;
  // The prefix is "tx-import-", the SHA-256 of the identity text and "-". That text holds the root
  // key, the workflow and its labels in order, so a change in one of them changes the ids of the
  // whole copy.
  const auto prefix = test::tool_import_prefix(test::flow_identity(roots.source_root.root()));
  const auto maps = roots.import({carrying("a", {"t"})});
  ASSERT_TRUE(maps) << result_text(maps);
  // Only "a" was asked for, yet "b" is mapped too: a workflow is copied with its labels, and a's
  // next label has to exist on the other side.
  EXPECT_EQ(maps->labels, (IdMap{{"a", prefix + "a"}, {"b", prefix + "b"}}));
  EXPECT_EQ(maps->tags, (IdMap{{"t", "t"}}));
  EXPECT_EQ(roots.destination_root.tool_rows("SELECT * FROM label_workflows WHERE id LIKE 'tx-import-%'"),
            std::vector<std::string>{prefix + "wf|Flow|1"});
  // References are rewritten along with the ids: a's workflow and next label both point to
  // prefixed rows, while name, color, order and shortcut stay as they were.
  EXPECT_EQ(roots.destination_root.tool_rows("SELECT * FROM labels WHERE id LIKE 'tx-import-%' ORDER BY id"),
            (std::vector<std::string>{prefix + "a|" + prefix + "wf|A|#a||1|NULL|" + prefix + "b|0",
                                      prefix + "b|" + prefix + "wf|B|#b||2|k|NULL|1"}));
  EXPECT_EQ(roots.destination_root.tool_rows("SELECT * FROM tags"), std::vector<std::string>{"t|Trip|trip|#t"});

  // Unchanged and from the same root (its key, whatever the trailing "/"): the same maps, nothing new.
  const auto again = roots.import({carrying("a", {"t"})}, true, true, roots.source_root.root() + "/");
  ASSERT_TRUE(again) << result_text(again);
  EXPECT_EQ(again->labels, maps->labels);
  EXPECT_EQ(again->tags, maps->tags);
  const auto counts = "SELECT (SELECT COUNT(*) FROM label_workflows), (SELECT COUNT(*) FROM labels), "
                      "(SELECT COUNT(*) FROM tags)";
  // Expected is 2|7|1: one workflow and five labels that the destination already had, plus "wf",
  // its labels a and b, and the tag. The second import added nothing.
  EXPECT_EQ(roots.destination_root.tool_rows(counts), std::vector<std::string>{"2|7|1"});

  // Another root gives other ids; a label changed anywhere in the workflow gives a second copy.
  const auto other = roots.import({carrying("b")}, true, false, "/elsewhere");
  ASSERT_TRUE(other) << result_text(other);
  EXPECT_EQ(other->labels.at("b"), test::tool_import_prefix(test::flow_identity("/elsewhere")) + "b");
  // The edit touches b while the next import asks for a. Both still get new ids, because b's color
  // is part of the identity text they share.
  roots.source_root.execute("UPDATE labels SET color='#bb' WHERE id='b'");
  const auto changed = roots.import({carrying("a")}, true, false);
  ASSERT_TRUE(changed) << result_text(changed);
  const auto changed_prefix = test::tool_import_prefix(test::flow_identity(roots.source_root.root(), "#bb"));
  EXPECT_EQ(changed->labels.at("a"), changed_prefix + "a");
  // From 2|7|1, the "/elsewhere" import and the recolored one each add one workflow and two
  // labels, giving 4|11. Both ran with tags off, so the tag count stays at 1.
  EXPECT_EQ(roots.destination_root.tool_rows(counts), std::vector<std::string>{"4|11|1"});

  // A label of no workflow of its own lands in an imported "default", not the destination's.
  const auto drafted = roots.import({carrying("draft")}, true, false);
  ASSERT_TRUE(drafted) << result_text(drafted);
  // The first 75 characters are the import prefix: 10 for "tx-import-", 64 hex digits and the
  // final "-". Replacing what follows with "default" gives the id of the workflow that the label
  // must point to.
  EXPECT_EQ(roots.destination_root.tool_rows("SELECT workflow_id FROM labels WHERE id='" + drafted->labels.at("draft") + "'"),
            std::vector<std::string>{drafted->labels.at("draft").substr(0, 75) + "default"});

  // Edits in the destination to an imported copy refuse the next import of that version.
  roots.destination_root.execute("UPDATE label_workflows SET name='Mine' WHERE id='" + changed_prefix + "wf'");
  EXPECT_EQ(result_text(roots.import({carrying("a")})), kImportedWorkflowChanged);
  // The workflow name is put back first, so that its check passes and the refusal comes from the
  // label. The edited label is b although a is requested, so the whole copy is compared.
  roots.destination_root.execute("UPDATE label_workflows SET name='Flow' WHERE id='" + changed_prefix + "wf';"
                                 "UPDATE labels SET name='Mine' WHERE id='" + changed_prefix + "b'");
  EXPECT_EQ(result_text(roots.import({carrying("a")})), kImportedLabelChanged);
}

TEST(ImportDefinitions, TagsMatchByContentKeepFreeIdsAndPrefixTakenOnes) {
  struct Case {
    std::string_view name;
    std::string destination_tags;  // rows of the destination's tags
    std::string expected_id;       // "P" stands for the tag's import prefix
    std::string expected_rows;     // the destination's tags afterwards, by id; empty when refused
  };
  // A clash on either the id or the slug prefixes both: with slug "trip" taken and id "t" free,
  // the new row is still Pt with slug Ptrip. In the last case "t" is taken, which leads to Pt, but
  // the row already there has another color, so the import is refused.
  const Case cases[] = {
      {"same content under another id", "('d1', 'Trip', 'trip', '#t')", "d1", "d1|Trip|trip|#t"},
      {"id and slug free", "('d1', 'Other', 'other', '#x')", "t", "d1|Other|other|#x;t|Trip|trip|#t"},
      {"slug taken", "('d1', 'Other', 'trip', '#x')", "Pt", "d1|Other|trip|#x;Pt|Trip|Ptrip|#t"},
      {"id taken", "('t', 'Other', 'other', '#x')", "Pt", "t|Other|other|#x;Pt|Trip|Ptrip|#t"},
      {"edited import", "('t', 'Other', 'other', '#x'), ('Pt', 'Trip', 'Ptrip', '#edited')", "", ""},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    TwoRoots roots;
    const auto prefix = test::tool_import_prefix(test::trip_identity(roots.source_root.root()));
    // Searching from the start after each replacement ends because the prefix holds no capital P.
    // Other text in the table must avoid that letter too, or it would be expanded as well.
    const auto expand = [&](std::string text) {
      for (std::size_t at; (at = text.find('P')) != std::string::npos;) text.replace(at, 1, prefix);
      return text;
    };
    roots.destination_root.execute("INSERT INTO tags VALUES " + expand(test_case.destination_tags));
    const auto maps = roots.import({carrying(std::nullopt, {"t"})}, false, true);
    if (test_case.expected_id.empty()) {
      EXPECT_EQ(result_text(maps), kImportedTagChanged);
      continue;
    }
    ASSERT_TRUE(maps) << result_text(maps);
    EXPECT_TRUE(maps->labels.empty());
    EXPECT_EQ(maps->tags, (IdMap{{"t", expand(test_case.expected_id)}}));
    std::string rows;
    for (const auto& row : roots.destination_root.tool_rows("SELECT * FROM tags ORDER BY id")) {
      rows += (rows.empty() ? "" : ";") + row;
    }
    EXPECT_EQ(rows, expand(test_case.expected_rows));
  }
}

TEST(ImportDefinitions, RefusesWhatTheSourceDoesNotDefineBeforeWritingAnything) {
  struct Case {
    std::string_view name;
    Assignment assignment;
    bool labels;
    bool tags;
    std::string_view expected;  // empty: imported
  };
  // With a kind switched off, its unknown ids are not looked up, so those two cases succeed. A
  // conflict label is checked like the main one, even when the item has no label.
  const Case cases[] = {
      {"unknown label", carrying("nope"), true, true, kSourceLabelMissing},
      {"unknown conflict label", carrying(std::nullopt, {}, {"nope"}), true, true, kSourceLabelMissing},
      {"unknown tag", carrying("a", {"nope"}), true, true, kSourceTagMissing},
      {"unknown label, labels not carried", carrying("nope", {"t"}), false, true, ""},
      {"unknown tag, tags not carried", carrying("a", {"nope"}), true, false, ""},
      {"label of a missing workflow", carrying("orphan"), true, true, kSourceWorkflowMissing},
      {"next label in a workflow not carried", carrying("n"), true, true, kNextLabelMissing},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    TwoRoots roots;
    // "orphan" names a workflow that has no row. "n" brings in wf2, but its next label "a" belongs
    // to wf, which nothing here asks for, so that link would have no imported id to point to.
    roots.source_root.execute(
        "INSERT INTO labels VALUES ('orphan', 'gone', 'O', '#o', '', 1, NULL, NULL, 0);"
        "INSERT INTO label_workflows VALUES ('wf2', 'Two', 2);"
        "INSERT INTO labels VALUES ('n', 'wf2', 'N', '#n', '', 1, NULL, 'a', 0)");
    const auto maps = roots.import({test_case.assignment}, test_case.labels, test_case.tags);
    if (test_case.expected.empty()) {
      EXPECT_TRUE(maps) << result_text(maps);
    } else {
      EXPECT_EQ(result_text(maps), test_case.expected);
      // This is read after the refused import's transaction has gone without a commit, so it shows
      // what the destination keeps: no imported label.
      EXPECT_EQ(roots.destination_root.tool_rows("SELECT COUNT(*) FROM labels WHERE id LIKE 'tx-import-%'"),
                std::vector<std::string>{"0"});
    }
  }
}

}  // namespace transfer_definitions_test
}  // namespace tx::portable_metadata
