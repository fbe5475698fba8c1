// The failure list the move, duplicate and delete engines share: item keys
// and error parts, merging and removing by key, and the checks that an item
// is still where it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include "fileops/item_failures.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx::fileops {
namespace {

namespace fs = std::filesystem;

// `text` is the whole line shown, `key` what entries are matched by, and `error` the part left
// once the item is taken off.
struct KeyCase {
  FailureText failure;
  std::string text, key, error;
};

// An entry made from an item takes its key from the name it was given, so "notes: May.txt" stays
// whole. One made from plain text is cut at its first colon: " x : y: z " gives "x" and "y: z".
// Without a colon the key is the trimmed text, while the error part keeps its blanks.
TEST(FailureTexts, KeysAndErrorPartsKeepANameWithAColonWhole) {
  const std::vector<KeyCase> cases = {
      {FailureText::of_item("a.txt", "Access denied"), "a.txt: Access denied", "a.txt", "Access denied"},
      {FailureText::of_item("notes: May.txt", "Access denied"), "notes: May.txt: Access denied",
       "notes: May.txt", "Access denied"},
      {FailureText::of_item(" a.txt\u3000", " Access denied "), " a.txt\u3000:  Access denied ", "a.txt",
       "Access denied"},
      {FailureText::of_item("", "Access denied"), "Access denied", "Access denied", "Access denied"},
      {FailureText::of_text(" lone text "), " lone text ", "lone text", " lone text "},
      {FailureText::of_text(" x : y: z "), " x : y: z ", "x", "y: z"},
  };
  for (const KeyCase& c : cases) {
    EXPECT_EQ(c.failure.text(), c.text);
    EXPECT_EQ(c.failure.item_key(), c.key) << c.text;
    EXPECT_EQ(c.failure.error_part(), c.error) << c.text;
  }
}

TEST(FailureTexts, MergingKeepsTheFirstTextOfAKeyAndRemovingTakesEverySpelling) {
  // "a " trims to the key "a", so "second" is dropped in favour of "first". Of the two "b"
  // entries, both new to the list, the earlier one stays. "a:b" was made from an item and is a key
  // of its own.
  FailureList list{FailureText::of_item("a", "first")};
  const FailureList more{FailureText::of_item("a ", "second"), FailureText::of_item("b", "one"),
                         FailureText::of_item("b", "two"), FailureText::of_item("a:b", "three")};
  merge_item_failures(list, more);
  EXPECT_EQ(failure_texts(list), (std::vector<std::string>{"a: first", "b: one", "a:b: three"}));
  // The tab and blank are trimmed away, leaving the key "a". The entry "a:b" survives because
  // whole keys are compared, not the beginnings of texts.
  remove_entries_sharing_prefix(list, FailureText::of_text("\ta : whatever"));
  EXPECT_EQ(failure_texts(list), (std::vector<std::string>{"b: one", "a:b: three"}));
}

TEST(FailureTexts, AnItemLeftBehindIsFoundWithoutFollowingLinks) {
  test::TempDir dir;
  const fs::path kept = dir.path() / "kept.txt";
  const fs::path dangling = dir.path() / "dangling";
  test::write_file(kept, "x");
  // The target does not exist, so a check that followed the link would report it as gone although
  // the link is still there.
  fs::create_symlink(dir.path() / "nowhere", dangling);
  const std::vector<std::string> paths = {kept.string(), dangling.string(),
                                          (dir.path() / "gone").string()};
  EXPECT_EQ(failure_texts(collect_items_still_present(paths)),
            (std::vector<std::string>{"kept.txt: Item is still present after delete",
                                      "dangling: Item is still present after delete"}));

  // A moved source still there: did it arrive too?
  const fs::path into = dir.path() / "into";
  // Only kept.txt is put at the destination as well. Present on both sides it counts as an unclean
  // move, dangling is merely still in the source, and "gone" gives no entry.
  fs::create_directories(into);
  test::write_file(into / "kept.txt", "x");
  EXPECT_EQ(failure_texts(verify_move_sources(paths, into.string())),
            (std::vector<std::string>{"kept.txt: Move did not complete cleanly",
                                      "dangling: Item is still present in the source after move"}));
}

}  // namespace
}  // namespace tx::fileops
