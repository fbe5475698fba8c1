// The transfer preview: what a selection carries and the label clashes
// along the planned mappings.
#include <gtest/gtest.h>

#include "json/json.h"
#include "portable_metadata/transfer_preview.h"
#include "transfer_fixture.h"

namespace tx::portable_metadata {
namespace transfer_preview_test {

using test::result_text;

// Checks inspect_metadata_transfer on two small stores, comparing its counts, workflow names and
// label clashes with hand-worked results. PreviewRoots gives each test fresh stores, which the
// tests then alter with SQL before asking again, so the order of those edits matters. The selected
// paths drive the counts, while the destination root and the mappings drive the clashes. The rows
// include near misses such as "ab" beside "a", and a label whose workflow is gone.
struct PreviewRoots {
  test::MetadataRoot source;
  test::MetadataRoot destination;
  PreviewRoots() {
    source.execute(
        "INSERT INTO label_workflows VALUES ('wf', 'Flow', 1);"
        "INSERT INTO labels VALUES ('a', 'wf', 'A', '#a', '', 1, NULL, NULL, 0), ('orphan', 'gone', 'O', '#o', '', 1, "
        "NULL, NULL, 0);"
        "INSERT INTO item_metadata VALUES ('a', 'draft', 'S1'), ('a/b', 'a', 'S2'), ('a/b/c', 'orphan', 'S3'),"
        " ('a/d', 'review', 'S4'), ('c', 'draft', 'S5'), ('ab', NULL, 'S6');"
        "INSERT INTO item_tags VALUES ('a/b/c', 't', 'T'), ('a/b/c', 'u', 'T'), ('ab', 't', 'T');"
        "INSERT INTO label_conflicts VALUES ('a/b', 'x', 'T'), ('c', 'x', 'T');"
        "INSERT INTO label_conflict_history VALUES ('a/d', 'x', 'y', 'cat', 'T');"
        "INSERT INTO stack_items VALUES ('s', 'a/b/c', 0), ('s', 'ab', 1)");
    destination.execute(
        "INSERT INTO item_metadata VALUES ('x', 'draft', 'D1'), ('y/c', 'review', 'D2'), ('x/d', 'review', 'D3'),"
        " ('dest/c', 'draft', 'D4')");
  }
};

TEST(TransferPreview, CountsEachCarriedKeyOnceAcrossNestedSelections) {
  PreviewRoots roots;
  struct Case {
    std::vector<std::string> items;
    std::string expected;
  };
  // For "a" with "a/b", the labeled keys are a, a/b, a/b/c and a/d, so 4 although three of them
  // lie under both selections. The two tags on a/b/c make one tagged item, and "ab" is not below
  // "a". The label "orphan" counts as a label but adds no workflow name, which is why a/b/c alone
  // gives an empty list.
  const Case cases[] = {
      {{"a", "a/b"},
       R"({"taggedItems":1,"labeledItems":4,"workflowNames":["Flow","General"],"labelConflicts":[],)"
       R"("pendingConflicts":1,"historicalItems":1,"pinnedItems":1})"},
      {{""},
       R"({"taggedItems":2,"labeledItems":5,"workflowNames":["Flow","General"],"labelConflicts":[],)"
       R"("pendingConflicts":2,"historicalItems":1,"pinnedItems":2})"},
      {{"a/b/c"},
       R"({"taggedItems":1,"labeledItems":1,"workflowNames":[],"labelConflicts":[],)"
       R"("pendingConflicts":0,"historicalItems":0,"pinnedItems":1})"},
      {{},
       R"({"taggedItems":0,"labeledItems":0,"workflowNames":[],"labelConflicts":[],)"
       R"("pendingConflicts":0,"historicalItems":0,"pinnedItems":0})"},
  };
  for (const auto& test_case : cases) {
    std::vector<std::string> paths;
    // An empty entry stands for the root itself, which selects the whole store: five labeled keys,
    // because the sixth row, "ab", has a NULL label.
    for (const auto& item : test_case.items) paths.push_back(item.empty() ? roots.source.root() : roots.source.item(item));
    const auto preview = inspect_metadata_transfer(roots.source.root(), paths, std::nullopt, {});
    ASSERT_TRUE(preview) << result_text(preview);
    EXPECT_EQ(json::to_text(*preview), test_case.expected) << testing::PrintToString(test_case.items);
  }

  // A store made before the stack table counts no pinned items.
  roots.source.execute("DROP TABLE stack_items");
  const auto older = inspect_metadata_transfer(roots.source.root(), {roots.source.root()}, std::nullopt, {});
  ASSERT_TRUE(older) << result_text(older);
  // The missing table gives zero instead of an error, and the other counts are still worked out,
  // as the two pending conflicts show.
  EXPECT_EQ(older->pinned_items, 0u);
  EXPECT_EQ(older->pending_conflicts, 2u);
}

TEST(TransferPreview, ClashesFollowTheMostSpecificMapping) {
  PreviewRoots roots;
  roots.source.execute("UPDATE item_metadata SET label_id='a' WHERE rel_path='a/b/c'");
  const auto& source = roots.source;
  const auto& destination = roots.destination;
  // a/b/c lies under both mappings. Through "a" it would become x/b/c, where the destination has
  // no row; through the longer "a/b" it becomes y/c, which is labeled "review", so the expected
  // clash shows which mapping won.
  const std::vector<TransferPathMapping> mappings{{source.item("a"), destination.item("x")},
                                                  {source.item("a/b"), destination.item("y")}};
  // No paths are selected here, so the clashes found come from the mappings alone.
  const auto preview = inspect_metadata_transfer(source.root(), {}, destination.root(), mappings);
  ASSERT_TRUE(preview) << result_text(preview);
  std::vector<std::string> clashes;
  for (const auto& clash : preview->label_conflicts) clashes.push_back(json::to_text(clash));
  // Sorting makes the comparison independent of the order in which clashes are found. The texts
  // share their two root fields, so the source key decides: a, then a/b/c, then a/d.
  std::sort(clashes.begin(), clashes.end());
  // a -> x: draft against draft is a clash between roots; a/b/c -> y/c; a/d -> x/d; c is not mapped.
  const auto clash = [&](std::string from, std::string to, std::string incoming, std::string present) {
    return R"({"sourceRoot":")" + source.root() + R"(","destinationRoot":")" + destination.root() + R"(","source":")" +
           from + R"(","destination":")" + to + "\"," + incoming + "," + present + "}";
  };
  // a/b maps to y, which has no row in the destination, so it is missing from the list although it
  // carries a label.
  EXPECT_EQ(clashes,
            (std::vector<std::string>{
                clash("a", "x", R"("incomingLabel":"Draft")",
                      R"("destinationLabel":"Draft","incomingId":"draft","incomingUpdatedAt":"S1","destinationId":"draft","destinationUpdatedAt":"D1")"),
                clash("a/b/c", "y/c", R"("incomingLabel":"A")",
                      R"("destinationLabel":"Review","incomingId":"a","incomingUpdatedAt":"S3","destinationId":"review","destinationUpdatedAt":"D2")"),
                clash("a/d", "x/d", R"("incomingLabel":"Review")",
                      R"("destinationLabel":"Review","incomingId":"review","incomingUpdatedAt":"S4","destinationId":"review","destinationUpdatedAt":"D3")"),
            }));

  // Within one root equal labels are no clash; the root mapped onto a folder prefixes every key.
  source.execute("INSERT INTO item_metadata VALUES ('dest/c', 'review', 'S7'), ('dest/a', 'draft', 'S8')");
  // The trailing "/" must not make this look like a second root. "c" is draft against review at
  // dest/c and clashes; "a" is draft against draft at dest/a and does not. Taken as two roots, the
  // second pair would clash as well and the size would be 2.
  const auto same_root = inspect_metadata_transfer(source.root(), {}, source.root() + "/",
                                                   {{source.root(), source.item("dest")}});
  ASSERT_TRUE(same_root) << result_text(same_root);
  ASSERT_EQ(same_root->label_conflicts.size(), 1u);
  EXPECT_EQ(same_root->label_conflicts[0].source, "c");
  EXPECT_EQ(same_root->label_conflicts[0].destination, "dest/c");
}

TEST(TransferPreview, RefusesMissingStoresLabelsAndPathsOutsideTheRoot) {
  PreviewRoots roots;
  test::MetadataRoot unmanaged;
  const auto& source = roots.source;
  // The row "m" uses a label id that has no definition. It causes an error just in the case that
  // maps it onto x, a key that already has a label; the cases before it are refused for their own
  // reasons.
  source.execute("INSERT INTO item_metadata VALUES ('m', 'no-such-label', 'S')");
  struct Case {
    std::string_view name;
    std::vector<std::string> items;
    std::optional<std::string> destination;
    std::vector<TransferPathMapping> mappings;
    std::string_view expected;
  };
  // Paths are checked on both sides: a selected item against the source root, and a mapping's
  // target against the destination root.
  const Case cases[] = {
      {"item outside the root", {"/elsewhere"}, std::nullopt, {}, kOutsideManagedRoot},
      {"destination without a store", {}, unmanaged.root(), {}, kMetadataUnavailable},
      {"mapping outside its root", {}, roots.destination.root(), {{source.item("a"), "/elsewhere"}},
       kOutsideManagedRoot},
      {"source label missing", {}, roots.destination.root(), {{source.item("m"), roots.destination.item("x")}},
       kPreviewSourceLabelMissing},
  };
  for (const auto& test_case : cases) {
    const auto preview = inspect_metadata_transfer(source.root(), test_case.items, test_case.destination, test_case.mappings);
    EXPECT_EQ(result_text(preview), test_case.expected) << test_case.name;
  }
  EXPECT_EQ(result_text(inspect_metadata_transfer(unmanaged.root(), {}, std::nullopt, {})), kMetadataUnavailable);
  // The unmanaged root has by now served as destination and as source. A preview must not create a
  // store in a folder that lacks one.
  EXPECT_FALSE(std::filesystem::exists(metadata_store_path(unmanaged.root())));
  // This edit comes last because the case table also maps onto x and expects the source's error
  // there. Now a has a valid label and x does not, which gives the destination's own message.
  roots.destination.execute("UPDATE item_metadata SET label_id='gone' WHERE rel_path='x'");
  EXPECT_EQ(result_text(inspect_metadata_transfer(source.root(), {}, roots.destination.root(),
                                                  {{source.item("a"), roots.destination.item("x")}})),
            kPreviewDestinationLabelMissing);
}

}  // namespace transfer_preview_test
}  // namespace tx::portable_metadata
