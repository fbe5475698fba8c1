// Defining tags, attaching them to items in the three modes, and listing them.
#include <gtest/gtest.h>

#include "portable_metadata/tags.h"
#include "store_fixture.h"

namespace tx::portable_metadata {
namespace {

using test::result_text;

// Exercises upsert_tag, list_root_tags and write_item_tags on a fresh temporary root in each test.
// Replies are compared as values or as result text, while stored state is read back by SQL over a
// separate read-only connection. The tag_rows helper orders by id, so two readings can be compared
// whole to show that a refused call changed nothing.
std::vector<std::string> tag_rows(const test::MetadataRoot& root) {
  return root.rows("SELECT id, name, slug, color FROM tags ORDER BY id");
}

TEST(Tags, UpsertKeepsAnIdentityAndRepliesWithTheTagAsReceived) {
  test::MetadataRoot root;
  const TagDefinition urgent{"t1", "Urgent", "urgent", "#f00"};
  const auto created = upsert_tag(root.root(), urgent);
  ASSERT_TRUE(created) << result_text(created);
  EXPECT_EQ(*created, urgent);
  // This name ends in the final form of sigma, so the capital form used later counts as the same
  // name just when its last letter is lower-cased by position in the word.
  ASSERT_EQ(result_text(upsert_tag(root.root(), {"t2", "Σίσυφος", "sisyphus", "#0f0"})), "ok");

  // An id keeps its tag as long as the name is equal after trimming and lower-casing; slug and
  // color may change freely. The no-break space is outside ASCII, so trimming by ASCII rules would
  // leave it and the call would be refused. The reply and the row keep the name untrimmed.
  const TagDefinition respaced{"t1", " urgent\u00a0", "now", "#00f"};  // white space by Unicode
  EXPECT_EQ(*upsert_tag(root.root(), respaced), respaced);
  // Full lower-casing with the final sigma: "ΣΊΣΥΦΟΣ" becomes "σίσυφος".
  ASSERT_EQ(result_text(upsert_tag(root.root(), {"t2", "ΣΊΣΥΦΟΣ", "sisyphus", "#0f0"})), "ok");
  // Read before the refused calls, so the comparison after them proves they wrote nothing.
  const auto renamed = tag_rows(root);

  // The first two rows give t1 a really different name; "urgent!" shows that punctuation counts.
  // The third has a free id but takes the slug "now", which t1 has held since its change above,
  // and the table's own constraint refuses it.
  const struct {
    TagDefinition tag;
    std::string text;
  } refused[] = {
      {{"t1", "Other", "urgent", "#f00"}, std::string(kTagIdTaken)},
      {{"t1", "urgent!", "urgent", "#f00"}, std::string(kTagIdTaken)},
      {{"t3", "Third", "now", "#fff"}, "UNIQUE constraint failed: tags.slug"},
  };
  for (const auto& c : refused) EXPECT_EQ(result_text(upsert_tag(root.root(), c.tag)), c.text) << c.tag.name;
  EXPECT_EQ(tag_rows(root), renamed);
  EXPECT_EQ(renamed, (std::vector<std::string>{"t1| urgent\u00a0|now|#00f", "t2|ΣΊΣΥΦΟΣ|sisyphus|#0f0"}));
  // Ids differing only in case are two tags.
  ASSERT_EQ(result_text(upsert_tag(root.root(), {"T1", "Other", "other", "#000"})), "ok");
  EXPECT_EQ(tag_rows(root).size(), 3u);
}

TEST(Tags, ListingIsByNameInByteOrder) {
  test::MetadataRoot root;
  // The root's folder does not exist yet; listing it gives an empty list, not an error.
  const auto empty = list_root_tags(root.root());
  ASSERT_TRUE(empty) << result_text(empty);
  EXPECT_TRUE(empty->empty());
  for (const auto* name : {"beta", "alpha", "Alpha"}) {
    ASSERT_EQ(result_text(upsert_tag(root.root(), {name, name, name, "#000"})), "ok");
  }
  const auto tags = list_root_tags(root.root());
  ASSERT_TRUE(tags) << result_text(tags);
  std::vector<std::string> names;
  for (const auto& tag : *tags) names.push_back(tag.name);
  // Capital letters sort before small ones by byte, so "Alpha" precedes "alpha".
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "beta"}));
}

TEST(Tags, ItemTagsInTheThreeModes) {
  test::MetadataRoot root;
  const auto item = root.item("Dir/File.txt");
  const auto rows = [&] { return root.rows("SELECT rel_path, tag_id FROM item_tags ORDER BY rel_path, tag_id"); };
  // Ids are not looked up in the catalog; one given twice is attached once.
  ASSERT_EQ(result_text(write_item_tags(root.root(), item, {"a", "b", "a"}, false, false)), "ok");
  // Keys are case-sensitive: this is a second item, and the later writes to the first must leave
  // its row alone.
  ASSERT_EQ(result_text(write_item_tags(root.root(), root.item("dir/file.txt"), {"a"}, false, false)), "ok");
  EXPECT_EQ(rows(), (std::vector<std::string>{"Dir/File.txt|a", "Dir/File.txt|b", "dir/file.txt|a"}));

  {
    auto store = open_metadata_store(root.root());
    // Marks the existing rows, so that a row written again by the next call would show a new time.
    ASSERT_EQ(result_text(store->execute("UPDATE item_tags SET updated_at = 'then'")), "ok");
  }
  // The first flag adds. Tag b is already attached and keeps its old time, c is new, and the
  // trailing slash still leads to the same item.
  ASSERT_EQ(result_text(write_item_tags(root.root(), item + "/", {"b", "c"}, true, false)), "ok");
  EXPECT_EQ(root.rows("SELECT tag_id, updated_at = 'then' FROM item_tags WHERE rel_path = 'Dir/File.txt' ORDER BY tag_id"),
            (std::vector<std::string>{"a|1", "b|1", "c|0"}));

  // The second flag removes, and a tag that was not attached is no error. The two calls after it
  // show that an empty list adds and removes nothing.
  ASSERT_EQ(result_text(write_item_tags(root.root(), item, {"a", "never"}, false, true)), "ok");
  ASSERT_EQ(result_text(write_item_tags(root.root(), item, {}, true, false)), "ok");
  ASSERT_EQ(result_text(write_item_tags(root.root(), item, {}, false, true)), "ok");
  EXPECT_EQ(rows(), (std::vector<std::string>{"Dir/File.txt|b", "Dir/File.txt|c", "dir/file.txt|a"}));

  // With both flags false the list replaces the item's tags, so an empty one clears them.
  ASSERT_EQ(result_text(write_item_tags(root.root(), item, {}, false, false)), "ok");
  EXPECT_EQ(rows(), std::vector<std::string>{"dir/file.txt|a"});
}

TEST(Tags, RefusalsComeBeforeAnyStoreOrWrite) {
  test::MetadataRoot root;
  EXPECT_EQ(result_text(write_item_tags(root.root(), root.item("x"), {"a"}, true, true)), kConflictingTagOperations);
  EXPECT_FALSE(std::filesystem::exists(root.root()));
  // The path begins with the root's text but is a sibling folder, so a bare prefix comparison
  // would wrongly accept it.
  EXPECT_EQ(result_text(write_item_tags(root.root(), root.root() + "2/x", {"a"}, false, false)), kOutsideManagedRoot);
  EXPECT_EQ(root.rows("SELECT COUNT(*) FROM item_tags"), std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace tx::portable_metadata
