// Remapping an item's metadata to its new path within a root and into
// another, the answers that write nothing, and remaps at once.
#include <gtest/gtest.h>

#include <thread>

#include "portable_metadata/item_labels.h"
#include "portable_metadata/remap_metadata.h"
#include "transfer_fixture.h"

namespace tx::portable_metadata {
namespace remap_metadata_test {

using test::result_text;

// Source and destination root are the same here; a test that needs two roots changes the fields or
// builds its own request. Both kinds are carried unless a test switches one off, and keep turns
// the move into a copy.
RemapRequest remap(const test::MetadataRoot& root, std::string_view from, std::string_view to, bool keep = false) {
  return {.root_path = root.root(), .old_item_path = root.item(from), .new_item_path = root.item(to),
          .keep_source = keep, .destination_root_path = root.root()};
}

// Joins the rows with commas, while the columns within a row are separated by "|", so a whole
// result can be compared with one literal. No rows give an empty string.
std::string joined_rows(const test::MetadataRoot& root, std::string_view sql) {
  std::string text;
  for (const auto& row : root.tool_rows(sql)) text += (text.empty() ? "" : ",") + row;
  return text;
}

TEST(RemapMetadata, AnswersWithoutWritingWhenNothingIsToBeCarried) {
  test::MetadataRoot root;
  test::MetadataRoot unmanaged;
  root.execute("INSERT INTO item_metadata VALUES ('a', 'draft', 'T'); INSERT INTO item_tags VALUES ('a', 't', 'T')");
  struct Case {
    std::string_view name;
    RemapRequest request;
    // Holds either the count as digits or the text of the refusal.
    std::string expected;
  };
  // The root is unusable as well, so the answer 0 shows that the kinds are looked at before the
  // root.
  auto no_kinds = remap(root, "a", "b");
  no_kinds.root_path = "relative";
  no_kinds.transfer_labels = no_kinds.transfer_tags = false;
  auto no_destination = remap(root, "a", "b");
  no_destination.destination_root_path.reset();
  // Differs from no_destination only in the old path. "none" has no rows and gives 0, while "a"
  // has some and is refused, so a destination root is demanded only once there is something to
  // carry.
  auto nothing_here = remap(root, "none", "b");
  nothing_here.destination_root_path.reset();
  auto unmanaged_destination = remap(root, "a", "b");
  unmanaged_destination.new_item_path = unmanaged.item("b");
  unmanaged_destination.destination_root_path = unmanaged.root();
  // Here the root without a store is the source, which must be refused and not taken for a source
  // with nothing to move.
  auto unmanaged_source = remap(unmanaged, "a", "b");
  const Case cases[] = {
      {"neither kind carried", no_kinds, "0"},
      {"only a trailing slash differs", remap(root, "a", "a/"), "0"},
      {"old path outside the root", {.root_path = root.root(), .old_item_path = "/elsewhere/a",
                                     .new_item_path = root.item("b"), .destination_root_path = root.root()},
       std::string(kOutsideManagedRoot)},
      {"source store missing", unmanaged_source, std::string(kRemapSourceUnavailable)},
      {"nothing at the old path, no destination root", nothing_here, "0"},
      {"no destination root", no_destination, std::string(kRemapDestinationNotManaged)},
      {"destination store missing", unmanaged_destination, std::string(kRemapDestinationUnavailable)},
  };
  MetadataRemapLock lock;
  for (const auto& test_case : cases) {
    const auto answer = remap_item_metadata(lock, test_case.request);
    EXPECT_EQ(answer ? std::to_string(*answer) : result_text(answer), test_case.expected) << test_case.name;
  }
  // The rows at "a" must survive all the cases, including those that were refused after its rows
  // had been found.
  EXPECT_EQ(joined_rows(root, "SELECT rel_path, label_id FROM item_metadata"), "a|draft");
  EXPECT_EQ(joined_rows(root, "SELECT rel_path FROM item_tags"), "a");
  // Being named as source or as destination must not create a store in the unmanaged root.
  EXPECT_FALSE(std::filesystem::exists(metadata_store_path(unmanaged.root())));
}

TEST(RemapMetadata, WithinOneRootRowsMoveOrAreCopiedByKind) {
  test::MetadataRoot root;
  // "ab" starts with the same letter as the item to be renamed but is not below it. It has to
  // stay, which a plain prefix match on "a" would get wrong.
  root.execute(
      "INSERT INTO item_metadata VALUES ('a', 'draft', 'T'), ('a/x', 'review', 'T'), ('ab', 'draft', 'T'),"
      " ('Pic.jpg', 'approved', 'T');"
      "INSERT INTO item_tags VALUES ('a/x/y', 't', 'T'), ('Pic.jpg', 't', 'T');"
      "INSERT INTO label_conflicts VALUES ('a/x', 'blocked', 'T')");
  MetadataRemapLock lock;
  const auto renamed = remap_item_metadata(lock, remap(root, "a", "b"));
  ASSERT_TRUE(renamed) << result_text(renamed);
  EXPECT_EQ(*renamed, 1u);  // b/x brings its pending conflict
  // "Pic.jpg" comes first because the keys sort by byte value, capitals before small letters.
  EXPECT_EQ(joined_rows(root, "SELECT rel_path, label_id FROM item_metadata ORDER BY rel_path"),
            "Pic.jpg|approved,ab|draft,b|draft,b/x|review,b/x/y|NULL");  // labels travel, so a tagged item gets its row
  // Before the move "b/x" had only "blocked" as a conflict row. Afterwards its own label "review"
  // stands beside it, so the pending choice lists both.
  EXPECT_EQ(joined_rows(root, "SELECT rel_path, label_id FROM label_conflicts ORDER BY label_id"),
            "b/x|blocked,b/x|review");
  EXPECT_EQ(joined_rows(root, "SELECT rel_path FROM item_tags ORDER BY rel_path"), "Pic.jpg,b/x/y");

  // Names keep case: a change of case alone is a real rename.
  ASSERT_TRUE(remap_item_metadata(lock, remap(root, "Pic.jpg", "pic.jpg")));
  // The pattern matches both spellings, so a row left at "Pic.jpg" would appear here as well.
  EXPECT_EQ(joined_rows(root, "SELECT rel_path FROM item_metadata WHERE rel_path LIKE '%.jpg'"), "pic.jpg");

  // A copy leaves the source as it was; a move of tags alone leaves the label.
  ASSERT_TRUE(remap_item_metadata(lock, remap(root, "pic.jpg", "copy.jpg", true)));
  auto tags_only = remap(root, "pic.jpg", "moved.jpg");
  // At this point "pic.jpg" and "copy.jpg" both have the label and the tag. Moving the tag alone
  // gives "moved.jpg" a tag row but no label row, unlike "b/x/y" above, whose row came from
  // carrying labels.
  tags_only.transfer_labels = false;
  ASSERT_TRUE(remap_item_metadata(lock, tags_only));
  EXPECT_EQ(joined_rows(root, "SELECT rel_path, label_id FROM item_metadata WHERE rel_path LIKE '%.jpg' ORDER BY 1"),
            "copy.jpg|approved,pic.jpg|approved");
  EXPECT_EQ(joined_rows(root, "SELECT rel_path FROM item_tags WHERE rel_path LIKE '%.jpg' ORDER BY 1"),
            "copy.jpg,moved.jpg");
}

// The old path is the root itself, whose key is the empty string. It becomes "in", without a stray
// slash, and "p/q" becomes "in/p/q".
TEST(RemapMetadata, TheWholeRootMovesIntoAFolderOfAnotherRoot) {
  test::MetadataRoot source;
  test::MetadataRoot destination;
  test::add_flow_vocabulary(source);
  source.execute(
      "INSERT INTO item_metadata VALUES ('', 'a', 'T0'), ('p/q', 'b', 'T1');"
      "INSERT INTO item_tags VALUES ('p/q', 't', 'T2')");
  // Puts a label where "p/q" will land, so that the move meets an item that is already labelled.
  destination.execute("INSERT INTO item_metadata VALUES ('in/p/q', 'draft', 'TD')");
  MetadataRemapLock lock;
  const auto moved = remap_item_metadata(lock, {.root_path = source.root(), .old_item_path = source.root(),
                                                .new_item_path = destination.item("in"),
                                                .destination_root_path = destination.root()});
  ASSERT_TRUE(moved) << result_text(moved);
  // Counts "in/p/q", the one item left with labels to choose from.
  EXPECT_EQ(*moved, 1u);
  const auto prefix = test::tool_import_prefix(test::flow_identity(source.root()));
  EXPECT_EQ(joined_rows(destination, "SELECT rel_path, label_id FROM item_metadata ORDER BY rel_path"),
            "in|" + prefix + "a,in/p/q|draft");
  // On a collision the destination keeps "draft" as the current label, and both it and the
  // incoming "b" are recorded as pending. The incoming one has the import prefix because it
  // belongs to the source's vocabulary.
  EXPECT_EQ(joined_rows(destination, "SELECT label_id FROM label_conflicts ORDER BY label_id"), "draft," + prefix + "b");
  EXPECT_EQ(joined_rows(destination, "SELECT rel_path, tag_id FROM item_tags"), "in/p/q|t");
  // A move into another root has to clear the source too, including the row for the root itself.
  EXPECT_EQ(joined_rows(source, "SELECT COUNT(*) FROM item_metadata"), "0");
  EXPECT_EQ(joined_rows(source, "SELECT COUNT(*) FROM item_tags"), "0");
}

TEST(RemapMetadata, RemapsAtOnceAllLandBesideLabelWrites) {
  test::MetadataRoot root;
  // The first 12 items are moved by threads, the other 12 by two processes with 6 each.
  constexpr int kItems = 24;
  std::string rows;
  for (int index = 0; index < kItems; ++index) {
    rows += (index == 0 ? "" : ",") + ("('i" + std::to_string(index) + "', 'draft', 'T')");
  }
  root.execute("INSERT INTO item_metadata VALUES " + rows);

  // Threads of one process share the lock; items go to "t/..." while labels are set elsewhere.
  MetadataRemapLock lock;
  // Declared outside the block so that it outlives the threads. A thread writes only to the slot
  // of its own index, so the vector needs no lock.
  std::vector<std::string> failures(kItems);
  {
    // A jthread joins when it is destroyed, so leaving this block waits for all the workers.
    // Reading the failures before that would be a data race.
    std::vector<std::jthread> workers;
    for (int index = 0; index < kItems / 2; ++index) {
      // The index is captured by value because the loop goes on changing it while the threads run.
      workers.emplace_back([&, index] {
        const auto name = "i" + std::to_string(index);
        const auto moved = remap_item_metadata(lock, remap(root, name, "t/" + name));
        if (!moved) failures[index] = result_text(moved);
        // Labels "l0" to "l11", items that no remap touches, so the two kinds of write compete for
        // the store but not for the same rows.
        const auto labelled = write_item_label(root.root(), root.item("l" + std::to_string(index)), "review");
        if (!labelled) failures[index] = result_text(labelled);
      });
    }
  }
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
  // Two processes, each with its own lock, meet at the store's write lock.
  const auto answers = test::run_in_processes(2, [&](int worker) {
    MetadataRemapLock own;
    std::vector<std::string> lines;
    // The step of two splits the rest without overlap: worker 0 takes 12, 14 and so on to 22,
    // worker 1 takes 13 to 23.
    for (int index = kItems / 2 + worker; index < kItems; index += 2) {
      const auto name = "i" + std::to_string(index);
      const auto moved = remap_item_metadata(own, remap(root, name, "t/" + name));
      lines.push_back(moved ? "ok" : result_text(moved));
    }
    return lines;
  });
  EXPECT_EQ(answers, std::vector<std::string>(kItems / 2, "ok"));
  EXPECT_EQ(joined_rows(root, "SELECT COUNT(*) FROM item_metadata WHERE rel_path LIKE 't/i%'"), std::to_string(kItems));
  EXPECT_EQ(joined_rows(root, "SELECT COUNT(*) FROM item_metadata WHERE rel_path LIKE 'i%'"), "0");
  // The moved items are all "draft", so the 12 "review" rows can only come from the label writes.
  EXPECT_EQ(joined_rows(root, "SELECT COUNT(*) FROM item_metadata WHERE label_id='review'"), std::to_string(kItems / 2));
}

TEST(RemapMetadata, OppositeRemapsBetweenTwoRootsNeverHang) {
  test::MetadataRoot one;
  test::MetadataRoot two;
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    // The names differ by root, so the two directions do not meet at one path, and the first
    // letter of an answer tells which way the item went.
    one.execute("INSERT INTO item_metadata VALUES ('x" + std::to_string(round) + "', 'draft', 'T')");
    two.execute("INSERT INTO item_metadata VALUES ('y" + std::to_string(round) + "', 'draft', 'T')");
  }
  // Each process holds its source's write lock while it asks for the other's:
  // the 5 s busy wait ends a meeting with the store's own text.
  const auto answers = test::run_in_processes(2, [&](int worker) {
    const auto& from = worker == 0 ? one : two;
    const auto& to = worker == 0 ? two : one;
    MetadataRemapLock own;
    std::vector<std::string> lines;
    for (int round = 0; round < kRounds; ++round) {
      const auto name = std::string(worker == 0 ? "x" : "y") + std::to_string(round);
      const auto carried = remap_item_metadata(own, {.root_path = from.root(), .old_item_path = from.item(name),
                                                     .new_item_path = to.item(name), .keep_source = true,
                                                     .destination_root_path = to.root()});
      // Success is reported as the item's name, which the parent then looks up; a failure is
      // reported as its text.
      lines.push_back(carried ? name : result_text(carried));
    }
    return lines;
  });
  // Two workers with three rounds give six answers. A worker that stopped early would leave fewer.
  ASSERT_EQ(answers.size(), 2u * kRounds);
  for (const auto& answer : answers) {
    // Losing the wait for the other store's lock is an allowed ending. Other failure texts go on
    // to the query below, where no row has such a path and the check fails.
    if (answer.find("locked") != std::string::npos) continue;
    // Items named "x" started in the first root, so they must be found in the second, and the
    // other way round.
    const auto& destination = answer[0] == 'x' ? two : one;
    EXPECT_EQ(joined_rows(destination, "SELECT COUNT(*) FROM item_metadata WHERE rel_path='" + answer + "'"), "1")
        << answer;
  }
}

}  // namespace remap_metadata_test
}  // namespace tx::portable_metadata
