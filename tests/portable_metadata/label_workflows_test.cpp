// Saving and listing label workflows: the transition and in-use checks, the
// all-or-nothing save, and a store whose seed ids another workflow took.
#include <gtest/gtest.h>

#include "portable_metadata/item_labels.h"
#include "portable_metadata/label_workflows.h"
#include "store_fixture.h"

namespace tx::portable_metadata {
namespace {

using test::result_text;

// The workflow id stays empty because the save assigns the one it is given. The shared name "Name"
// leaves sort_order to decide the order unless a test changes the name.
LabelDefinition label(std::string id, std::int64_t sort_order = 10, std::optional<std::string> next = {}) {
  return {.id = std::move(id), .workflow_id = {}, .name = "Name", .color = "#000", .description = "",
          .sort_order = sort_order, .shortcut = {}, .next_label_id = std::move(next), .terminal = false};
}

// A failed listing becomes a single element holding the error text, so a comparison against
// expected ids fails with the reason visible.
std::vector<std::string> ids(const Result<std::vector<LabelDefinition>>& labels) {
  std::vector<std::string> out;
  if (!labels) return {labels.error().text()};
  for (const auto& each : *labels) out.push_back(each.id);
  return out;
}

// An absent workflow id stands for the default workflow, in listings as well as in saves.
const std::optional<std::string> kDefault;

TEST(LabelWorkflows, AFreshStoreListsTheDefaultWorkflowAndItsLabels) {
  test::MetadataRoot root;
  const auto workflows = list_root_label_workflows(root.root());
  ASSERT_TRUE(workflows) << result_text(workflows);
  EXPECT_EQ(*workflows, (std::vector<LabelWorkflow>{{"default", "General", 10}}));
  const auto labels = list_root_workflow_labels(root.root(), kDefault);
  EXPECT_EQ(ids(labels), (std::vector<std::string>{"draft", "review", "approved", "blocked", "archived"}));
  // The whole record is compared, so the absent shortcut and the absent transition of the last
  // label are checked along with its terminal flag.
  EXPECT_EQ(labels->back(), (LabelDefinition{"archived", "default", "Archived", "#94a3b8",
                                              "Completed and no longer active.", 50, {}, {}, true}));
  // An unknown workflow id is an empty list, not an error.
  EXPECT_EQ(ids(list_root_workflow_labels(root.root(), "nothing")), std::vector<std::string>{});
}

TEST(LabelWorkflows, ANewWorkflowIsNamedGeneralAtOrder100AndKeepsItsOrderWhenRenamed) {
  test::MetadataRoot root;
  auto shared = label("s1", 5);
  shared.workflow_id = "default";  // the saved workflow wins over the label's own
  // All three labels share order 5, so only the names decide: "Name" < "Zed" < "alpha" by bytes
  // gives s1, s2, s3. Ignoring case would put s3 first, and the submitted order would too.
  auto capital = label("s2", 5);
  capital.name = "Zed";
  auto small = label("s3", 5);
  small.name = "alpha";
  ASSERT_EQ(result_text(replace_label_workflow(root.root(), "w2", {}, {small, shared, capital})), "ok");
  ASSERT_EQ(result_text(replace_label_workflow(root.root(), "w3", "Third", {})), "ok");
  // The same three ids are submitted again under a new name. They must not collide with their own
  // rows from the first save, and the order 100 given at creation must survive the renaming.
  ASSERT_EQ(result_text(replace_label_workflow(root.root(), "w2", "Second", {small, shared, capital})), "ok");
  EXPECT_EQ(*list_root_label_workflows(root.root()),
            (std::vector<LabelWorkflow>{{"default", "General", 10}, {"w2", "Second", 100}, {"w3", "Third", 100}}));
  // Equal orders by name in byte order: capitals first.
  EXPECT_EQ(ids(list_root_workflow_labels(root.root(), "w2")), (std::vector<std::string>{"s1", "s2", "s3"}));
  EXPECT_EQ(root.rows("SELECT workflow_id FROM labels WHERE id = 's1'"), std::vector<std::string>{"w2"});
}

TEST(LabelWorkflows, RefusedSavesChangeNothing) {
  test::MetadataRoot root;
  // The setup makes one label of each workflow in use in a different way: review of the default
  // workflow through an item, and mine of w2 through a pending conflict alone.
  ASSERT_EQ(result_text(replace_label_workflow(root.root(), "w2", {}, {label("mine")})), "ok");
  ASSERT_EQ(result_text(write_item_label(root.root(), root.item("a"), "review")), "ok");
  {
    auto store = open_metadata_store(root.root());
    ASSERT_EQ(result_text(store->execute("INSERT INTO label_conflicts VALUES ('b', 'mine', 'now')")), "ok");
  }
  // Both tables are captured because each refused save also passes the new name "Renamed". A save
  // that wrote the workflow row before failing on its labels would show in the second list.
  const auto before = root.rows("SELECT * FROM labels ORDER BY id");
  const auto workflows_before = root.rows("SELECT * FROM label_workflows ORDER BY id");
  const std::string still_assigned(kLabelStillAssigned);
  const std::string missing(kMissingTransition);
  // Each case passes the checks that come before the one it names. Those expecting a missing
  // transition resubmit review, so the in-use check has no objection. Those expecting the UNIQUE
  // text keep mine and fail only at the insertion: draft already belongs to the default workflow,
  // as ids are unique across workflows, and mine twice collides with itself.
  const struct {
    std::string workflow;
    std::vector<LabelDefinition> labels;
    std::string text;
  } cases[] = {
      {"default", {}, still_assigned},                                   // "review" is carried by an item
      {"default", {label("review"), label("x", 1, "draft")}, missing},   // "draft" is not resubmitted
      {"default", {label("review"), label("x", 1, "mine")}, missing},    // another workflow's label
      {"w2", {}, still_assigned},                                        // only a pending conflict names it
      {"w2", {label("Mine")}, still_assigned},                           // ids compare byte for byte
      {"w2", {label("mine"), label("draft")}, "UNIQUE constraint failed: labels.id"},
      {"w2", {label("mine"), label("mine")}, "UNIQUE constraint failed: labels.id"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(result_text(replace_label_workflow(root.root(), c.workflow, "Renamed", c.labels)), c.text)
        << c.workflow << " " << c.labels.size();
  }
  // One comparison after all the cases is enough, since a change left by any of them would still
  // be there.
  EXPECT_EQ(root.rows("SELECT * FROM labels ORDER BY id"), before);
  EXPECT_EQ(root.rows("SELECT * FROM label_workflows ORDER BY id"), workflows_before);
}

TEST(LabelWorkflows, TransitionsToThemselvesOrWithinTheSubmissionAreKept) {
  test::MetadataRoot root;
  // This label leads to itself, and the label a submitted before it leads to it. Transitions must
  // therefore be checked against the whole submission, not against the labels already inserted.
  auto last = label("b", 2, "b");
  last.terminal = true;
  last.shortcut = "B";
  ASSERT_EQ(result_text(replace_label_workflow(root.root(), "w", {}, {label("a", 1, "b"), last})), "ok");
  EXPECT_EQ(root.rows("SELECT id, shortcut, next_label_id, terminal FROM labels WHERE workflow_id = 'w' ORDER BY id"),
            (std::vector<std::string>{"a|NULL|b|0", "b|B|b|1"}));
  // No item or conflict names a or b, so an empty submission may remove them all, and the workflow
  // then lists nothing.
  ASSERT_EQ(result_text(replace_label_workflow(root.root(), "w", {}, {})), "ok");
  EXPECT_EQ(ids(list_root_workflow_labels(root.root(), "w")), std::vector<std::string>{});
}

TEST(LabelWorkflows, ARootWhoseSeedIdsAnotherWorkflowTookStillOpens) {
  test::MetadataRoot root;
  // The order of these saves matters. Each call opens the store, and an opening seeds a default
  // workflow that has no labels. The placeholder x keeps it non-empty while w2 takes the id draft;
  // emptying it at once would bring draft back before w2 could claim it.
  ASSERT_EQ(result_text(replace_label_workflow(root.root(), kDefault, kDefault, {label("x")})), "ok");
  ASSERT_EQ(result_text(replace_label_workflow(root.root(), "w2", {}, {label("draft")})), "ok");
  ASSERT_EQ(result_text(replace_label_workflow(root.root(), kDefault, kDefault, {})), "ok");
  // The first listing finds the default workflow empty and seeds the four ids still free, leaving
  // out draft. The second finds labels there and must give the same four.
  for (int opening = 0; opening < 2; ++opening) {
    EXPECT_EQ(ids(list_root_workflow_labels(root.root(), kDefault)),
              (std::vector<std::string>{"review", "approved", "blocked", "archived"}));
  }
  EXPECT_EQ(ids(list_root_workflow_labels(root.root(), "w2")), std::vector<std::string>{"draft"});
}

TEST(LabelWorkflows, AStoredValueOfAnotherKindFailsTheWholeRead) {
  test::MetadataRoot root;
  {
    auto store = open_metadata_store(root.root());
    // SQLite keeps text that does not look like a number as text, even in an INTEGER column, so
    // the update succeeds and the mismatch appears only on reading.
    ASSERT_EQ(result_text(store->execute("UPDATE labels SET sort_order = 'ten' WHERE id = 'blocked'")), "ok");
  }
  const auto labels = list_root_workflow_labels(root.root(), kDefault);
  // Just one of the five labels is damaged, yet no partial list is returned. The index in the text
  // counts the columns from zero.
  ASSERT_FALSE(labels);
  EXPECT_EQ(labels.error().text(), "Invalid column type Text at index: 5, name: sort_order (expected Integer)");
}

}  // namespace
}  // namespace tx::portable_metadata
