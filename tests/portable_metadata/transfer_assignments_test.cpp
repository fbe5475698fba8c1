// Carried rows at their new keys, the label clash decision, carried conflict
// history with its saved catalogs, and removal at the source.
#include <gtest/gtest.h>

#include "portable_metadata/transfer_assignments.h"
#include "transfer_fixture.h"

namespace tx::portable_metadata {
namespace transfer_assignments_test {

using records::ApprovedLabelConflict;
using records::LabelConflictPolicy;
using test::result_text;

// Checks how transferred rows arrive in a destination store: their new keys, the outcome of label
// clashes, and the conflict history with the catalogs saved beside it. Most tests build Assignment
// values by hand and pass them to Store::carry, which moves them from prefix "src" to "dst" in one
// transaction and commits on success. The results are then read through the sqlite3 tool, which as
// another process sees committed rows only. The last test covers the two filters that choose
// approvals and assignments by root and by path.
TEST(TransferAssignments, NewKeysFollowTheDestinationPrefix) {
  struct Case {
    std::string_view key, source, destination, expected;
  };
  // The source prefix is cut off and the rest is joined to the destination: "a/b/c" from "a" to
  // "x" gives "x/b/c". An empty source prefix means the whole root, so "p/q" becomes "dest/p/q". A
  // key equal to its prefix becomes the destination itself, and an empty destination adds no
  // slash, so "a/b" becomes "b". A key outside the prefix is an error, whose text stands in the
  // same column.
  const Case cases[] = {
      {"a", "a", "x/y", "x/y"},          {"a/b/c", "a", "x", "x/b/c"},  {"p/q", "", "dest", "dest/p/q"},
      {"", "", "dest", "dest"},          {"p/q", "", "", "p/q"},        {"a/b", "a", "", "b"},
      {"b/c", "a", "x", "Invalid metadata prefix"},
  };
  for (const auto& test_case : cases) {
    const auto key = transferred_item_key(test_case.key, test_case.source, test_case.destination);
    EXPECT_EQ(key ? *key : result_text(key), test_case.expected) << test_case.key << " from " << test_case.source;
  }
}

// A destination store with its connection held open. The root must be declared before the
// connection, which is opened from it; on destruction the connection then goes first, while the
// temporary folder still exists.
struct Store {
  test::MetadataRoot root;
  platform::SqliteConnection connection = test::open_transfer_store(root);

  // Returns the number of items left waiting for review, not of conflict rows: an item with three
  // rows in label_conflicts still counts as 1. The options hold pointers to the id maps and
  // approvals, so those must outlive the call.
  Result<std::uint64_t> carry(const std::vector<Assignment>& assignments, LabelConflictPolicy policy,
                              const std::vector<ApprovedLabelConflict>& approvals, bool labels = true,
                              bool tags = true) {
    // With an empty map, label and tag ids arrive unchanged.
    const IdMap none;
    // IMMEDIATE takes the write lock at the start, before transfer_assignments reads what the
    // destination holds.
    auto writing = platform::SqliteTransaction::begin(connection, "BEGIN IMMEDIATE");
    EXPECT_TRUE(writing) << result_text(writing);
    auto count = transfer_assignments(connection, assignments,
                                      {.source_prefix = "src", .destination_prefix = "dst", .label_ids = &none,
                                       .tag_ids = &none, .transfer_labels = labels, .transfer_tags = tags,
                                       .policy = policy, .approvals = &approvals});
    // A failed call is left uncommitted, and its error goes back to the test.
    if (count) EXPECT_TRUE(writing->commit());
    return count;
  }
  // Joins the rows with commas, so the two rows "approved" and "review" become "approved,review".
  // No rows give an empty string, which the tables below use for "nothing stored".
  std::string joined(std::string_view sql) const {
    std::string text;
    for (const auto& row : root.tool_rows(sql)) text += (text.empty() ? "" : ",") + row;
    return text;
  }
};

TEST(TransferAssignments, ALabelClashIsSettledOnlyWhenApprovedAndNothingWaitsForReview) {
  // Matching and Stale name the same items and labels; they differ just in the destination's time,
  // "TD" as stored against "T-other". An approval thus holds for the exact state that was
  // approved.
  enum class Approval { None, Matching, Stale };
  struct Case {
    std::string_view name;
    std::optional<std::string> incoming;
    // Labels already waiting for review at the source, which travel with the item.
    std::vector<std::string> carried_conflicts;
    std::string destination_row;  // "" no row, else its label_id ("NULL" for none)
    // Puts a waiting "blocked" label on the destination item before the transfer.
    bool destination_pending;
    Approval approval;
    LabelConflictPolicy policy;
    // Histories are written as "label>chosen label", one pair for each side of a settled clash.
    std::string label_after, conflicts_after, history_after;
    std::uint64_t waiting;
  };
  const auto use = LabelConflictPolicy::UseIncoming;
  const auto keep = LabelConflictPolicy::KeepDestination;
  const auto review = LabelConflictPolicy::Review;
  // A clash is settled when a matching approval, a policy other than Review and no waiting labels
  // on either side come together. Keeping the destination then records
  // "approved>review,review>review" and leaves no conflict rows. If one condition fails, the
  // destination's label stays and both labels wait, along with any "blocked" one. Without a clash
  // an incoming label fills an empty destination, yet carried conflicts still leave the item
  // waiting, now with the new label among them.
  const Case cases[] = {
      {"clash, not approved", "approved", {}, "review", false, Approval::None, use, "review", "approved,review", "", 1},
      {"clash, approved, review", "approved", {}, "review", false, Approval::Matching, review, "review",
       "approved,review", "", 1},
      {"clash, approved, keep", "approved", {}, "review", false, Approval::Matching, keep, "review", "",
       "approved>review,review>review", 0},
      {"clash, approved, use incoming", "approved", {}, "review", false, Approval::Matching, use, "approved", "",
       "approved>approved,review>approved", 0},
      {"clash, approval of another state", "approved", {}, "review", false, Approval::Stale, use, "review",
       "approved,review", "", 1},
      {"clash, approved, destination waits", "approved", {}, "review", true, Approval::Matching, use, "review",
       "approved,blocked,review", "", 1},
      {"clash, approved, source waits", "approved", {"blocked"}, "review", false, Approval::Matching, use, "review",
       "approved,blocked,review", "", 1},
      {"same label", "review", {}, "review", false, Approval::None, review, "review", "", "", 0},
      {"nothing incoming", std::nullopt, {}, "review", false, Approval::None, review, "review", "", "", 0},
      {"no clash, source waits", "approved", {"blocked"}, "NULL", false, Approval::None, review, "approved",
       "approved,blocked", "", 1},
      {"no destination row", "approved", {}, "", false, Approval::None, review, "approved", "", "", 0},
      {"no destination row, no label", std::nullopt, {}, "", false, Approval::None, review, "NULL", "", "", 0},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    // A store for each case, so rows settled in one cannot reach the next.
    Store store;
    if (!test_case.destination_row.empty()) {
      // The word NULL goes in unquoted to become a real SQL null; the sqlite3 tool prints it as
      // "NULL" again, which is how label_after spells it.
      const auto label = test_case.destination_row == "NULL" ? "NULL" : "'" + test_case.destination_row + "'";
      store.root.execute("INSERT INTO item_metadata VALUES ('dst/x', " + label + ", 'TD')");
    }
    if (test_case.destination_pending) store.root.execute("INSERT INTO label_conflicts VALUES ('dst/x', 'blocked', 'T')");
    std::vector<ApprovedLabelConflict> approvals;
    if (test_case.approval != Approval::None) {
      // The approval repeats both labels with their times, "TI" for the carried one and "TD" for
      // the stored one. The roots are placeholders here, since carry passes no root to compare
      // them with.
      approvals.push_back({.source_root = "/r", .destination_root = "/r", .source = "src/x", .destination = "dst/x",
                           .incoming_id = "approved", .incoming_updated_at = "TI", .destination_id = "review",
                           .destination_updated_at = test_case.approval == Approval::Matching ? "TD" : "T-other"});
    }
    const Assignment carried{.path = "src/x", .label = test_case.incoming, .label_updated_at = "TI",
                             .conflicts = test_case.carried_conflicts};
    const auto waiting = store.carry({carried}, test_case.policy, approvals);
    ASSERT_TRUE(waiting) << result_text(waiting);
    EXPECT_EQ(*waiting, test_case.waiting);
    EXPECT_EQ(store.joined("SELECT label_id FROM item_metadata WHERE rel_path='dst/x'"), test_case.label_after);
    EXPECT_EQ(store.joined("SELECT label_id FROM label_conflicts WHERE rel_path='dst/x' ORDER BY label_id"),
              test_case.conflicts_after);
    EXPECT_EQ(store.joined("SELECT label_id || '>' || chosen_label_id FROM label_conflict_history ORDER BY label_id"),
              test_case.history_after);
    // A settled clash saves the destination's vocabulary under the digest of its text.
    for (const auto& row : store.root.tool_rows("SELECT id, content FROM label_conflict_catalogs")) {
      // The digest contains no bar, so the first one ends the id, even if the catalog's text has
      // bars of its own. Cases that settle nothing may have no rows to check.
      const auto bar = row.find('|');
      EXPECT_EQ(row.substr(0, bar), test::tool_sha256(row.substr(bar + 1)));
      EXPECT_TRUE(row.substr(bar + 1).starts_with(R"([[{"id":"default","name":"General","sortOrder":10}],[{"id":")"));
    }
  }
}

TEST(TransferAssignments, CarriedHistoryKeepsItsCatalogAndIsWrittenOnce) {
  Store store;
  const std::string catalog = R"([[],[{"id":"gone"}]])";
  // The id must be the SHA-256 of the catalog's text; a carried entry that breaks this is refused
  // in the next test.
  const auto catalog_id = test::tool_sha256(catalog);
  const LabelHistory entry{.label_id = "gone", .chosen_label_id = "draft", .catalog_id = catalog_id,
                           .catalog = catalog, .created_at = "T3"};
  // The path equals the source prefix, so the rows land under "dst" itself.
  const Assignment carried{.path = "src", .label = "draft", .label_updated_at = "T", .tags = {"t1"},
                           .history = {entry}};
  // The second round meets its own rows from the first. It must succeed and add nothing, so that a
  // repeated transfer does no harm.
  for (int round = 0; round < 2; ++round) {
    const auto waiting = store.carry({carried}, LabelConflictPolicy::Review, {});
    ASSERT_TRUE(waiting) << result_text(waiting);
  }
  EXPECT_EQ(store.joined("SELECT * FROM label_conflict_history"), "dst|gone|draft|" + catalog_id + "|T3");
  EXPECT_EQ(store.joined("SELECT COUNT(*) FROM label_conflict_catalogs"), "1");
  EXPECT_EQ(store.joined("SELECT rel_path, tag_id FROM item_tags"), "dst|t1");

  // Two settled clashes in one call share one saved catalog.
  store.root.execute("INSERT INTO item_metadata VALUES ('dst/a', 'review', 'TD'), ('dst/b', 'review', 'TD')");
  std::vector<ApprovedLabelConflict> approvals;
  std::vector<Assignment> clashing;
  for (const auto* name : {"a", "b"}) {
    approvals.push_back({.source_root = "/r", .destination_root = "/r", .source = std::string("src/") + name,
                         .destination = std::string("dst/") + name, .incoming_id = "approved",
                         .incoming_updated_at = "TI", .destination_id = "review", .destination_updated_at = "TD"});
    clashing.push_back({.path = std::string("src/") + name, .label = "approved", .label_updated_at = "TI"});
  }
  ASSERT_TRUE(store.carry(clashing, LabelConflictPolicy::KeepDestination, approvals));
  // In LIKE the underscore stands for one character, so this picks dst/a and dst/b and leaves out
  // the carried entry stored under "dst".
  EXPECT_EQ(store.joined("SELECT COUNT(DISTINCT saved_catalog) FROM label_conflict_history WHERE rel_path LIKE 'dst/_'"),
            "1");
  // One catalog came with the carried entry; the other is the destination's own, saved once for
  // both clashes.
  EXPECT_EQ(store.joined("SELECT COUNT(*) FROM label_conflict_catalogs"), "2");

  // transferLabels false: no label, conflict or history row; tags still travel.
  Store tags_only;
  ASSERT_TRUE(tags_only.carry({carried}, LabelConflictPolicy::Review, {}, false, true));
  // The three counts are joined as text: "001" means no label row, no history row and one tag.
  EXPECT_EQ(tags_only.joined("SELECT (SELECT COUNT(*) FROM item_metadata) || (SELECT COUNT(*) FROM "
                             "label_conflict_history) || (SELECT COUNT(*) FROM item_tags)"),
            "001");
}

TEST(TransferAssignments, CarriedEvidenceThatDisagreesIsRefused) {
  const std::string catalog = "[[],[]]";
  const auto catalog_id = test::tool_sha256(catalog);
  struct Case {
    std::string_view name;
    std::string destination_rows;
    std::string entry_catalog_id;
    std::string_view expected;
  };
  // The first id has the length of a digest but does not match the text. The second case has the
  // right id, already taken in the destination by the text "x". In the third, the key, label,
  // catalog and time agree with the carried entry, but the stored choice is "approved" where the
  // entry says "draft".
  const Case cases[] = {
      {"catalog not matching its id", "", std::string(64, 'a'), kCatalogIntegrity},
      {"other content under the catalog id", "INSERT INTO label_conflict_catalogs VALUES ('" + catalog_id + "', 'x')",
       catalog_id, kCatalogConflict},
      {"same entry, another choice",
       "INSERT INTO label_conflict_history VALUES ('dst', 'review', 'approved', '" + catalog_id + "', 'T3')",
       catalog_id, kHistoryConflict},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    Store store;
    if (!test_case.destination_rows.empty()) store.root.execute(test_case.destination_rows);
    // The assignment has no label, so no clash arises and the refusal can only come from its
    // history.
    const Assignment carried{.path = "src",
                             .history = {{.label_id = "review", .chosen_label_id = "draft",
                                          .catalog_id = test_case.entry_catalog_id, .catalog = catalog,
                                          .created_at = "T3"}}};
    EXPECT_EQ(result_text(store.carry({carried}, LabelConflictPolicy::Review, {})), test_case.expected);
  }

  // The id of the destination's own catalog already holding other content.
  Store store;
  // Building the catalog first reveals the id that settling a clash will use, so that other
  // content can be planted under it.
  const auto own = build_saved_catalog(store.connection);
  ASSERT_TRUE(own) << result_text(own);
  store.root.execute("INSERT INTO label_conflict_catalogs VALUES ('" + own->id + "', 'other');"
                     "INSERT INTO item_metadata VALUES ('dst', 'review', 'TD')");
  // The approval has to match in full: an unapproved clash would just wait for review, and the
  // destination's catalog would not be needed.
  const std::vector<ApprovedLabelConflict> approvals{
      {.source_root = "/r", .destination_root = "/r", .source = "src", .destination = "dst", .incoming_id = "approved",
       .incoming_updated_at = "TI", .destination_id = "review", .destination_updated_at = "TD"}};
  EXPECT_EQ(result_text(store.carry({{.path = "src", .label = "approved", .label_updated_at = "TI"}},
                                    LabelConflictPolicy::UseIncoming, approvals)),
            kCatalogIdentityConflict);
}

TEST(TransferAssignments, FiltersKeepOrderAndCompareExactly) {
  // Trailing slashes are ignored on both sides, so "/a/" matches "/a" and "/b//" matches "/b/".
  // Case is not ignored, which drops the second entry.
  const std::vector<ApprovedLabelConflict> approvals{
      {.source_root = "/a/", .destination_root = "/b", .source = "1"},
      {.source_root = "/A", .destination_root = "/b", .source = "2"},
      {.source_root = "/a", .destination_root = "/b//", .source = "3"},
  };
  const auto kept = approved_conflicts_for_roots(approvals, "/a", "/b/");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].source, "1");
  EXPECT_EQ(kept[1].source, "3");

  const std::vector<Assignment> saved{{.path = "b"}, {.path = "a"}, {.path = "A"}};
  // The result follows the order of the saved list, "b" before "a", not the order of the paths
  // asked for. "A" is another path than "a", and "c", which has no assignment, adds nothing.
  const auto selected = select_assignments_by_path(saved, {"a", "b", "c"});
  ASSERT_EQ(selected.size(), 2u);
  EXPECT_EQ(selected[0].path, "b");
  EXPECT_EQ(selected[1].path, "a");
  // An empty selection means nothing, not everything.
  EXPECT_TRUE(select_assignments_by_path(saved, {}).empty());
}

}  // namespace transfer_assignments_test
}  // namespace tx::portable_metadata
