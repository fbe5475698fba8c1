// Listing items whose labels collided and settling them one by one.
#include <gtest/gtest.h>

#include <filesystem>

#include "portable_metadata/label_conflicts.h"
#include "store_fixture.h"

namespace tx::portable_metadata {
namespace label_conflicts_test {

using test::result_text;

// A root with the labels a, b and c beside the seeded ones.
void add_conflict_labels(const test::MetadataRoot& root) {
  // Only label rows are added: workflow w gets no row in label_workflows, and the seeded labels
  // such as blocked stay in the catalog, which a later test uses as a label that exists but was
  // never offered.
  root.execute(
      "INSERT INTO labels (id, workflow_id, name, color, sort_order) VALUES "
      "('a', 'w', 'A', '#a', 1), ('b', 'w', 'B', '#b', 2), ('c', 'w', 'C', '#c', 3)");
}

// The candidates keep the order in which they were returned, so comparing these texts checks the
// order as well as the set. An item without a current label prints "null", as in "x/4 null: b".
std::string candidates_text(const LabelConflict& conflict) {
  std::string text = conflict.rel_path + " " + conflict.current_label_id.value_or("null") + ":";
  for (const auto& label : conflict.candidates) text += " " + label.id;
  return text;
}

TEST(LabelConflicts, CandidatesAreTheConflictLabelsThenTheCurrentOne) {
  test::MetadataRoot root;
  add_conflict_labels(root);
  // Rows go in out of order, b before a and X/0 last, so the expected texts cannot come from
  // insertion order. x/1 carries a, which is also a conflict label and must be listed once; x/2
  // carries c, which no conflict row names and which is added after a and b. x/3 has no metadata
  // row and x/4 has one with a NULL label, and both read as no current label.
  root.execute(
      "INSERT INTO label_conflicts VALUES ('x/1', 'b', 't'), ('x/1', 'a', 't'), ('x/2', 'b', 't'), "
      "('x/2', 'a', 't'), ('x/3', 'a', 't'), ('x/3', 'b', 't'), ('x/4', 'b', 't'), ('X/0', 'c', 't');"
      "INSERT INTO item_metadata VALUES ('x/1', 'a', 't'), ('x/2', 'c', 't'), ('x/4', NULL, 't')");
  const auto conflicts = read_label_conflicts(root.root());
  ASSERT_TRUE(conflicts) << result_text(conflicts);
  std::vector<std::string> texts;
  for (const auto& conflict : *conflicts) texts.push_back(candidates_text(conflict));
  EXPECT_EQ(texts, (std::vector<std::string>{"X/0 null: c", "x/1 a: a b", "x/2 c: a b c", "x/3 null: a b",
                                             "x/4 null: b"}));
  EXPECT_EQ((*conflicts)[1].candidates[0].name, "A");  // whole catalog records

  // With nothing pending, the reading succeeds with an empty list instead of failing.
  root.execute("DELETE FROM label_conflicts; DELETE FROM item_metadata");
  EXPECT_TRUE(read_label_conflicts(root.root())->empty());
}

TEST(LabelConflicts, TheListStopsAtTwoHundredKeysAndAMissingLabelBlocksIt) {
  test::MetadataRoot root;
  add_conflict_labels(root);
  std::string rows;
  // The keys are inserted downwards, from k200 at i = 0 to k000 at i = 200. The 200 returned must
  // therefore be the first in key order, k000 to k199, with k200 cut off.
  for (int i = 0; i < 201; ++i) rows += (i ? "," : "") + fmt::format("('k{:03}', 'a', 't')", 200 - i);
  root.execute("INSERT INTO label_conflicts VALUES " + rows);
  const auto conflicts = read_label_conflicts(root.root());
  ASSERT_TRUE(conflicts) << result_text(conflicts);
  ASSERT_EQ(conflicts->size(), 200u);
  EXPECT_EQ(conflicts->front().rel_path, "k000");
  EXPECT_EQ(conflicts->back().rel_path, "k199");

  // k005 lies within the listed 200, and its current label has no catalog record to return. That
  // one item fails the whole reading; it is not skipped.
  root.execute("INSERT INTO item_metadata VALUES ('k005', 'gone', 't')");
  EXPECT_EQ(result_text(read_label_conflicts(root.root())), "Conflict references missing label: gone");
}

TEST(LabelConflicts, ResolvingChecksTheViewAndTheChoiceUnderTheWriteLock) {
  test::MetadataRoot root;
  add_conflict_labels(root);
  root.execute(
      "INSERT INTO label_conflicts VALUES ('i', 'b', 't'), ('i', 'c', 't');"
      "INSERT INTO item_metadata VALUES ('i', 'a', 'old')");
  // One text list covers both tables: label and time of the item, then label and path of each
  // pending conflict. A refused choice that touched either table, even just the time, would show
  // up here.
  const auto state = [&] {
    return root.tool_rows("SELECT label_id, updated_at FROM item_metadata UNION ALL "
                          "SELECT label_id, rel_path FROM label_conflicts ORDER BY 1");
  };
  const auto before = state();
  const std::string changed(kCurrentLabelChanged);
  const std::string not_candidate(kNoLongerCandidate);
  // The item carries a. The first three choices select the valid candidate b but expect no label,
  // "A" or b, so the stale view alone refuses them and the comparison is seen to respect case. The
  // last two expect a correctly and fail only on the selected label.
  const struct {
    std::string selected;
    std::optional<std::string> expected;
    std::string text;
  } refused[] = {
      {"b", std::nullopt, changed}, {"b", "A", changed}, {"b", "b", changed},
      {"zz", "a", not_candidate},   {"blocked", "a", not_candidate},  // exists, but was never offered
  };
  for (const auto& c : refused) {
    EXPECT_EQ(result_text(apply_label_conflict_choice(root.root(), "i", c.selected, c.expected)), c.text)
        << c.selected;
  }
  EXPECT_EQ(state(), before);

  // Choosing c settles the item as a whole: its label moves from a to c, its time is renewed, and
  // the conflict rows of both b and c go, not just the chosen one.
  ASSERT_EQ(result_text(apply_label_conflict_choice(root.root(), "i", "c", "a")), "ok");
  const auto chosen = root.tool_rows("SELECT label_id, updated_at != 'old' FROM item_metadata");
  EXPECT_EQ(chosen, std::vector<std::string>{"c|1"});
  EXPECT_TRUE(root.tool_rows("SELECT * FROM label_conflicts").empty());
  // Again with the same view: stale. With the new label expected: the current
  // label is a valid choice by itself and only its time is renewed.
  EXPECT_EQ(result_text(apply_label_conflict_choice(root.root(), "i", "c", "a")), changed);
  // The time is set back to a known value, so that "!= 'old'" below proves a fresh write and not
  // the one made by the first choice.
  root.execute("UPDATE item_metadata SET updated_at = 'old'");
  ASSERT_EQ(result_text(apply_label_conflict_choice(root.root(), "i", "c", "c")), "ok");
  EXPECT_EQ(root.tool_rows("SELECT label_id, updated_at != 'old' FROM item_metadata"), chosen);
  // An item without a label row is settled from no current label.
  root.execute("INSERT INTO label_conflicts VALUES ('j', 'a', 't')");
  ASSERT_EQ(result_text(apply_label_conflict_choice(root.root(), "j", "a", std::nullopt)), "ok");
  // The item had no metadata row to update, so the choice has to create one.
  EXPECT_EQ(root.tool_rows("SELECT label_id FROM item_metadata WHERE rel_path = 'j'"), std::vector<std::string>{"a"});
}

TEST(LabelConflicts, ARootWithoutAStoreIsRefusedAndGetsNone) {
  test::TempDir folder;
  const auto root = (folder.path() / "plain").string();
  // The folder itself exists and only the store is absent, so the refusal is about the store and
  // not the path.
  std::filesystem::create_directories(root);
  EXPECT_EQ(result_text(read_label_conflicts(root)), "Metadata database is unavailable.");
  EXPECT_EQ(result_text(apply_label_conflict_choice(root, "i", "a", std::nullopt)),
            "Metadata database is unavailable.");
  // Neither the reading nor the choice may create a store as a side effect, unlike an opening
  // through open_metadata_store.
  EXPECT_FALSE(std::filesystem::exists(root + "/.tx"));
  EXPECT_EQ(result_text(read_label_conflicts("relative")), "The managed root must be an absolute folder path.");
}

}  // namespace label_conflicts_test
}  // namespace tx::portable_metadata
