// Setting and advancing the label of an item, one call at a time and from
// two processes at once.
#include <gtest/gtest.h>

#include <set>

#include "portable_metadata/item_labels.h"
#include "portable_metadata/label_workflows.h"
#include "store_fixture.h"

namespace tx::portable_metadata {
namespace {

using test::result_text;

// Drives write_item_label and step_item_label against a metadata root made anew in each test, then
// reads item_metadata with SQL to see what was stored. This helper flattens a step's outcome into
// one string, the error text, the label id or "null", so that tables and sets can hold it.
// Workflows other than the default are installed with replace_label_workflow before a step uses
// them.
std::string step_text(const Result<std::optional<std::string>>& label) {
  if (!label) return label.error().text();
  return label->value_or("null");
}

TEST(ItemLabels, AdvancingFollowsTheWorkflowAndStopsWhereItEnds) {
  test::MetadataRoot root;
  const auto item = root.item("Trip/IMG.JPG");
  // The labels are listed out of order on purpose: "first" comes last in the list but has sort
  // order 0, so a new item must start there and not at "loose".
  ASSERT_EQ(result_text(replace_label_workflow(
                root.root(), "w2", {},
                {{"loose", {}, "Loose", "#000", "", 1, {}, {}, false}, {"end", {}, "End", "#000", "", 2, {}, "loose", true},
                 {"first", {}, "First", "#000", "", 0, {}, "end", false}})),
            "ok");
  const std::optional<std::string> none;
  const struct {
    std::optional<std::string> set;  // the label put on first, "-" for none
    std::optional<std::string> workflow;
    std::string reply;
  } cases[] = {
      {"-", none, "draft"},          // no row: the first label of "default"
      {"draft", none, "review"},
      {"approved", none, "archived"},
      {"archived", none, "archived"},   // terminal
      {"blocked", none, "blocked"},     // no next label
      {none, none, "draft"},            // a row cleared to NULL starts again
      {none, "w2", "first"},
      {"end", "w2", "end"},             // terminal wins over its next label
      {"loose", "default", "loose"},    // the label's own workflow counts
      {"first", "default", "end"},
      {none, "empty", "null"},          // an unknown workflow leaves no label
      {"ghost", none, std::string(kMissingCurrentLabel)},
  };
  int index = 0;
  for (const auto& c : cases) {
    // Each case gets a path of its own by appending its index, so no row carries over. The row
    // checks after the loop name cases 10 and 11 by that suffix and must follow if cases are added
    // before them or moved.
    const auto path = item + std::to_string(index++);
    // An empty optional also differs from "-", so those cases do write a row, with a NULL label.
    // Only "-" leaves the item without a row.
    if (c.set != "-") {
      ASSERT_EQ(result_text(write_item_label(root.root(), path, c.set)), "ok");
    }
    EXPECT_EQ(step_text(step_item_label(root.root(), path, c.workflow)), c.reply) << path;
  }
  EXPECT_EQ(root.rows("SELECT label_id FROM item_metadata WHERE rel_path = 'Trip/IMG.JPG10'"),
            std::vector<std::string>{"NULL"});
  EXPECT_EQ(root.rows("SELECT label_id FROM item_metadata WHERE rel_path = 'Trip/IMG.JPG11'"),
            std::vector<std::string>{"ghost"});  // the failed advance wrote nothing
}

TEST(ItemLabels, SettingStoresAnyIdAndKeysKeepCase) {
  test::MetadataRoot root;
  ASSERT_EQ(result_text(write_item_label(root.root(), root.item("Photo.JPG"), "review")), "ok");
  ASSERT_EQ(result_text(write_item_label(root.root(), root.item("photo.jpg"), "no-such-label")), "ok");
  ASSERT_EQ(result_text(write_item_label(root.root(), root.item("empty"), "")), "ok");
  ASSERT_EQ(result_text(write_item_label(root.root(), root.item("cleared"), "draft")), "ok");
  // The trailing slashes are dropped from the key, so this clears the row written just before it
  // and adds no fifth one.
  ASSERT_EQ(result_text(write_item_label(root.root(), root.item("cleared//"), std::nullopt)), "ok");
  // quote() tells a NULL label from an empty one, which would otherwise both print as nothing.
  EXPECT_EQ(root.rows("SELECT rel_path, quote(label_id) FROM item_metadata ORDER BY rel_path"),
            (std::vector<std::string>{"Photo.JPG|'review'", "cleared|NULL", "empty|''", "photo.jpg|'no-such-label'"}));
  // In LIKE each underscore stands for one character and % for any run, so fractional seconds are
  // allowed but the offset must be +00:00.
  EXPECT_EQ(root.rows("SELECT COUNT(*) FROM item_metadata WHERE updated_at LIKE '____-__-__T__:__:__%+00:00'"),
            std::vector<std::string>{"4"});
}

TEST(ItemLabels, AnItemOutsideTheRootIsRefused) {
  test::MetadataRoot root;
  const std::string outside(kOutsideManagedRoot);
  // The root's path followed by "2" starts with the same text but is a sibling folder, so a bare
  // prefix comparison would wrongly accept it.
  EXPECT_EQ(result_text(write_item_label(root.root(), root.root() + "2/x", "draft")), outside);
  EXPECT_EQ(step_text(step_item_label(root.root(), "/elsewhere/x", std::nullopt)), outside);
  EXPECT_EQ(root.rows("SELECT COUNT(*) FROM item_metadata"), std::vector<std::string>{"0"});
}

TEST(ItemLabels, FortyAdvancesFromTwoProcessesTakeFortySteps) {
  test::MetadataRoot root;
  std::vector<LabelDefinition> chain;
  for (int i = 0; i < 40; ++i) {
    std::optional<std::string> next;
    if (i < 39) next = fmt::format("l{:02}", i + 1);
    // The ids are padded to two digits, so their text order in the set below matches their order
    // in the chain. Only l39 is terminal and has no next label.
    chain.push_back({fmt::format("l{:02}", i), {}, "L", "#000", "", i, {}, next, i == 39});
  }
  ASSERT_EQ(result_text(replace_label_workflow(root.root(), "chain", {}, chain)), "ok");
  const auto item = root.item("item");
  // The item has no row at first, so the first step answers l00 and the fortieth l39. If both
  // processes read the same label before either wrote, they would answer the same id and fewer
  // than 40 would be distinct.
  const auto replies = test::run_in_processes(2, [&](int) {
    std::vector<std::string> lines;
    for (int i = 0; i < 20; ++i) lines.push_back(step_text(step_item_label(root.root(), item, "chain")));
    return lines;
  });
  const std::set<std::string> distinct(replies.begin(), replies.end());
  EXPECT_EQ(replies.size(), 40u);
  EXPECT_EQ(distinct.size(), 40u);
  EXPECT_EQ(*distinct.begin(), "l00");
  EXPECT_EQ(root.rows("SELECT label_id FROM item_metadata"), std::vector<std::string>{"l39"});
}

}  // namespace
}  // namespace tx::portable_metadata
