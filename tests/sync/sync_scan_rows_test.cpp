// The two scans reach the writer in either order; a row's shared columns
// are still the left side's first write, as when the left went first.
#include <string>

#include <gtest/gtest.h>

#include "sync/sync_database.h"
#include "sync/sync_scan.h"
#include "sync/sync_scan_rows.h"
#include "test_support/temp_dir.h"

namespace tx::sync_test {
namespace {

using namespace tx::sync;

// The name equals rel, so this suits only entries directly under the root. The path is just text;
// no such file is made.
ScannedSyncEntry entry(const std::string& rel, const std::string& kind, bool is_dir, std::string extension) {
  ScannedSyncEntry made;
  made.rel = rel;
  made.name = rel;
  made.path = "/root/" + rel;
  made.kind = kind;
  made.is_dir = is_dir;
  made.extension = std::move(extension);
  return made;
}

// The kinds belong to one side each, and the query turns a missing one into an empty string.
struct Shared {
  std::int64_t is_dir;
  std::string name;
  std::string extension;
  std::string left_kind;
  std::string right_kind;
};

TEST(ScannedRowWriter, SharedColumnsAreTheLeftSidesFirstWriteInEitherOrder) {
  test::TempDir temp;
  const auto path = temp.path() / "rows.sqlite";
  ASSERT_TRUE(create_sync_database(path).has_value());
  {
    // The inner scope ends the writer and its connection before the rows are read through another
    // one.
    ScannedRowWriter writer(open_sync_database(path).value());
    // "a.b": the right's file arrives first, then the left's folder, then the
    // left's unreadable row for that folder (no extension).
    ScannedSyncEntry unreadable = entry("a.b", "unreadable", true, "");
    unreadable.error = "Permission denied";
    // Order matters: the right's file writes "a.b" first, so the left's folder has to override
    // shared columns that are already filled.
    const ScannedBatch batches[] = {
        {.side = SyncSide::Right,
         .entries = {entry("a.b", "regular-file", false, "b"), entry("r", "regular-file", false, "")},
         .folders = {}},
        {.side = SyncSide::Left, .entries = {entry("a.b", "regular-directory", true, "b")}, .folders = {}},
        {.side = SyncSide::Left, .entries = {unreadable}, .folders = {}},
        {.side = SyncSide::Right, .entries = {entry("a.b", "unreadable", true, "")}, .folders = {}},
    };
    for (const ScannedBatch& batch : batches) ASSERT_TRUE(writer.write(batch).has_value());
    ASSERT_TRUE(writer.finish().has_value());
  }
  auto connection = open_sync_database(path).value();
  auto statement =
      connection.prepare("SELECT is_dir,name,extension,COALESCE(left_kind,''),COALESCE(right_kind,'') FROM rows "
                         "WHERE id=?")
          .value();
  auto read = [&](const std::string& id) {
    // The reset lets a new id be bound; the one after the read ends the query, so the lambda can
    // be called again.
    statement.reset();
    statement.bind(1, id);
    EXPECT_TRUE(statement.step().value());
    Shared shared{statement.integer(0).value(), statement.text(1).value(), statement.text(2).value(),
                  statement.text(3).value(), statement.text(4).value()};
    statement.reset();
    return shared;
  };
  const Shared clash = read("a.b");
  // The right wrote 0 first and the left's folder turned it into 1.
  EXPECT_EQ(clash.is_dir, 1);
  // The left's later unreadable entry has an empty extension, which must not replace "b".
  EXPECT_EQ(clash.extension, "b");
  // Unlike the shared columns, each side's kind follows that side's latest entry.
  EXPECT_EQ(clash.left_kind, "unreadable");
  EXPECT_EQ(clash.right_kind, "unreadable");
  // With no left entry, the right's values stand.
  const Shared right_only = read("r");
  EXPECT_EQ(right_only.is_dir, 0);
  EXPECT_EQ(right_only.left_kind, "");
}

}  // namespace
}  // namespace tx::sync_test
