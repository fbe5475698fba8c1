// The store of a managed root: its opening, schema and seed as the sqlite3
// tool sees them, the item keys and the time stamps.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "portable_metadata/metadata_store.h"
#include "store_fixture.h"
#include "test_support/subprocess.h"

namespace tx::portable_metadata {
namespace {

using test::result_text;

// The sqlite3 tool's output for `sql` on the store of `root`.
std::string sqlite3_tool(const std::string& database, const std::string& sql) {
  // Reading through a separate program keeps these checks independent of the code that wrote the
  // store.
  const std::filesystem::path tool = "/usr/bin/sqlite3";
  if (!std::filesystem::exists(tool)) {
    // A missing tool counts as a failure and not as a skipped test. ADD_FAILURE is used because
    // the fatal assertions of GoogleTest cannot stand in a function that returns a value.
    ADD_FAILURE() << "the sqlite3 tool is missing: scripts/setup installs it";
    return {};
  }
  const auto result = test::run_process(tool, {database, sql}, "");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The output is returned as printed, columns joined by "|" and each row ended by a newline, so
  // the expected texts carry that newline too.
  return result.out;
}

TEST(ItemKeys, NormalizeRemovesOnlyTrailingSlashes) {
  // The root "/" becomes the empty key, like an empty path. Slashes inside a path stay doubled,
  // and a backslash is an ordinary character, so one at the end is kept.
  const struct {
    std::string_view path, key;
  } cases[] = {
      {"/data/photos/", "/data/photos"}, {"/data/photos//", "/data/photos"}, {"/", ""}, {"///", ""},
      {"/a//b", "/a//b"},                {"/Photos/IMG.JPG", "/Photos/IMG.JPG"}, {"/a\\b\\", "/a\\b\\"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_path_key(c.path), c.key) << c.path;
}

TEST(ItemKeys, KeysAreRelativeByWholeComponentsAndKeepCase) {
  const std::string outside(kOutsideManagedRoot);
  // An item equal to its root has the empty key. Slashes between root and item are skipped, as in
  // "//x" giving "x", while those further inside stay, as in "a//b". The root "/" normalizes to
  // nothing and so contains every absolute path. /data/photos2 shares the characters of the root
  // but not its last component, and /data/Photos differs in case, so both are outside.
  const struct {
    std::string_view root, item, key;
  } cases[] = {
      {"/data/photos", "/data/photos/Trip/IMG_01.JPG", "Trip/IMG_01.JPG"},
      {"/data/photos/", "/data/photos", ""},
      {"/data/photos", "/data/photos//", ""},
      {"/data/photos", "/data/photos//x", "x"},
      {"/data/photos", "/data/photos/a//b/", "a//b"},
      {"/data/photos", "/data/photos/Photo.JPG", "Photo.JPG"},
      {"/data/photos", "/data/photos/photo.jpg", "photo.jpg"},
      {"/data/photos", "/data/photos/a\\b", "a\\b"},
      {"/", "/etc/x", "etc/x"},
      {"/", "/", ""},
      {"/data/photos", "/data/photos2/x", outside},
      {"/data/photos", "/data/Photos/x", outside},
      {"/data/photos", "/data", outside},
      {"/data/photos", "data/photos/x", outside},
  };
  for (const auto& c : cases) {
    // Both functions must agree on each case, so the table runs through each of them by pointer,
    // which also requires their signatures to match.
    for (const auto key_of : {&relative_item_key, &managed_relative_key}) {
      const auto key = key_of(c.root, c.item);
      EXPECT_EQ(key ? *key : key.error().text(), c.key) << c.root << " " << c.item;
    }
  }
}

TEST(TimeStamps, FractionHasTheFewestDigitsThatHoldTheNanoseconds) {
  using namespace std::chrono;
  // Whole nanoseconds since 1970 let each case choose the exact fraction it needs.
  const auto at = [](std::int64_t nanoseconds) { return sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(nanoseconds)); };
  EXPECT_EQ(format_rfc3339(at(0)), "1970-01-01T00:00:00+00:00");
  // The fraction grows in groups of three digits: 120 ms is ".120" and not ".12", 1 µs takes six
  // digits, and 1 ns takes nine. A zero fraction leaves out the point as well.
  EXPECT_EQ(format_rfc3339(at(120'000'000)), "1970-01-01T00:00:00.120+00:00");
  EXPECT_EQ(format_rfc3339(at(1'000)), "1970-01-01T00:00:00.000001+00:00");
  EXPECT_EQ(format_rfc3339(at(1)), "1970-01-01T00:00:00.000000001+00:00");
  // 123,456,700 ns does not fit in six digits, so all nine are written, including the zeros at the
  // end.
  EXPECT_EQ(format_rfc3339(sys_days(2026y / 3 / 1) + 9h + 15min + 42s + 123'456'700ns),
            "2026-03-01T09:15:42.123456700+00:00");
  // The current time cannot be compared with a fixed text, so only its form is checked. The
  // fraction is optional because the clock may stand on a whole second.
  EXPECT_TRUE(std::regex_match(now_rfc3339(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
}

TEST(MetadataStore, FirstOpeningCreatesTheRootAndTheSchemaTheToolReads) {
  test::MetadataRoot root;
  ASSERT_FALSE(std::filesystem::exists(root.root()));
  // The returned store is a temporary and is closed at the end of this statement, before the tool
  // opens the same file.
  ASSERT_EQ(result_text(open_metadata_store(root.root())), "ok");
  EXPECT_TRUE(std::filesystem::is_directory(root.root() + "/.tx"));
  const auto database = metadata_store_path(root.root());
  EXPECT_EQ(database, root.root() + "/.tx/metadata.sqlite");

  // SQLite keeps the text of each CREATE statement, so this comparison is exact down to the
  // spacing, and rewording a statement without changing its meaning fails here too. The automatic
  // indexes behind PRIMARY KEY and UNIQUE are left out because they have no text of their own. Row
  // order shows the order of creation.
  EXPECT_EQ(sqlite3_tool(database,
                         "SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_autoindex_%' "
                         "ORDER BY rowid"),
            "table|schema_meta|CREATE TABLE schema_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)\n"
            "table|label_workflows|CREATE TABLE label_workflows (id TEXT PRIMARY KEY, name TEXT NOT NULL, "
            "sort_order INTEGER NOT NULL DEFAULT 0)\n"
            "table|labels|CREATE TABLE labels (id TEXT PRIMARY KEY, workflow_id TEXT NOT NULL DEFAULT 'default', "
            "name TEXT NOT NULL, color TEXT NOT NULL, description TEXT NOT NULL DEFAULT '', sort_order INTEGER NOT "
            "NULL, shortcut TEXT, next_label_id TEXT, terminal INTEGER NOT NULL DEFAULT 0)\n"
            "table|tags|CREATE TABLE tags (id TEXT PRIMARY KEY, name TEXT NOT NULL, slug TEXT NOT NULL UNIQUE, "
            "color TEXT NOT NULL)\n"
            "table|item_metadata|CREATE TABLE item_metadata (rel_path TEXT PRIMARY KEY, label_id TEXT, updated_at "
            "TEXT NOT NULL)\n"
            "table|item_tags|CREATE TABLE item_tags (rel_path TEXT NOT NULL, tag_id TEXT NOT NULL, updated_at TEXT "
            "NOT NULL, PRIMARY KEY (rel_path, tag_id))\n"
            "table|label_conflicts|CREATE TABLE label_conflicts (rel_path TEXT NOT NULL, label_id TEXT NOT NULL, "
            "created_at TEXT NOT NULL, PRIMARY KEY (rel_path, label_id))\n"
            "table|label_conflict_history|CREATE TABLE label_conflict_history (rel_path TEXT NOT NULL, label_id "
            "TEXT NOT NULL, chosen_label_id TEXT NOT NULL, saved_catalog TEXT NOT NULL, created_at TEXT NOT NULL, "
            "PRIMARY KEY (rel_path, label_id, created_at))\n"
            "table|label_conflict_catalogs|CREATE TABLE label_conflict_catalogs (id TEXT PRIMARY KEY, content TEXT "
            "NOT NULL)\n"
            "table|stacks|CREATE TABLE stacks (id TEXT PRIMARY KEY, primary_rel_path TEXT NOT NULL, kind TEXT NOT "
            "NULL, auto_detected INTEGER NOT NULL DEFAULT 0, updated_at TEXT NOT NULL)\n"
            "table|stack_items|CREATE TABLE stack_items (stack_id TEXT NOT NULL, rel_path TEXT NOT NULL, sort_order "
            "INTEGER NOT NULL, PRIMARY KEY (stack_id, rel_path))\n");
  // The write-ahead log mode is kept in the database file, so another process sees it after the
  // store has closed.
  EXPECT_EQ(sqlite3_tool(database, "PRAGMA journal_mode"), "wal\n");
  EXPECT_EQ(sqlite3_tool(database, "SELECT * FROM label_workflows"), "default|General|10\n");
  // The tool prints NULL and an empty text alike, so typeof is needed to show that absent
  // shortcuts and transitions are really NULL.
  EXPECT_EQ(sqlite3_tool(database, "SELECT *, typeof(next_label_id), typeof(shortcut) FROM labels ORDER BY rowid"),
            "draft|default|Draft|#60a5fa|Work has started but is not ready.|10||review|0|text|null\n"
            "review|default|Review|#f59e0b|Needs attention or approval.|20||approved|0|text|null\n"
            "approved|default|Approved|#22c55e|Ready to use, publish, or archive.|30||archived|0|text|null\n"
            "blocked|default|Blocked|#ef4444|Cannot move forward yet.|40|||0|null|null\n"
            "archived|default|Archived|#94a3b8|Completed and no longer active.|50|||1|null|null\n");
}

TEST(MetadataStore, LaterOpeningsAddNothingButReseedAnEmptyDefaultWorkflow) {
  test::MetadataRoot root;
  {
    auto store = open_metadata_store(root.root());
    ASSERT_TRUE(store) << result_text(store);
    // The changed name shows whether a later opening writes its seed over an existing workflow: it
    // has to stay 'Mine' while the order remains 10.
    ASSERT_EQ(result_text(store->execute("UPDATE label_workflows SET name = 'Mine'")), "ok");
  }
  ASSERT_EQ(result_text(open_metadata_store(root.root())), "ok");
  EXPECT_EQ(root.rows("SELECT id, name, sort_order FROM label_workflows"), std::vector<std::string>{"default|Mine|10"});
  // Five and not ten: a default workflow that has labels is not seeded a second time.
  EXPECT_EQ(root.rows("SELECT COUNT(*) FROM labels"), std::vector<std::string>{"5"});
  {
    auto store = open_metadata_store(root.root());
    // Only the labels go and the workflow row stays, so the next opening must decide by the labels
    // of the workflow and not by its row.
    ASSERT_EQ(result_text(store->execute("DELETE FROM labels")), "ok");
  }
  ASSERT_EQ(result_text(open_metadata_store(root.root())), "ok");
  EXPECT_EQ(root.rows("SELECT COUNT(*) FROM labels WHERE workflow_id = 'default'"), std::vector<std::string>{"5"});
}

TEST(MetadataStore, AnOldLabelsTableGainsTheWorkflowColumnOnce) {
  test::MetadataRoot root;
  std::filesystem::create_directories(root.root() + "/.tx");
  const auto database = metadata_store_path(root.root());
  // This table is made by hand without workflow_id and with one label in it, so the opening must
  // extend an existing table and keep its row.
  sqlite3_tool(database,
               "CREATE TABLE labels (id TEXT PRIMARY KEY, name TEXT NOT NULL, color TEXT NOT NULL, description "
               "TEXT NOT NULL DEFAULT '', sort_order INTEGER NOT NULL, shortcut TEXT, next_label_id TEXT, terminal "
               "INTEGER NOT NULL DEFAULT 0); INSERT INTO labels VALUES ('old', 'Old', '#000', '', 5, NULL, NULL, 0);");
  ASSERT_EQ(result_text(open_metadata_store(root.root())), "ok");
  // The second opening must notice that the column is there, because SQLite refuses to add a
  // column under a name already in use.
  ASSERT_EQ(result_text(open_metadata_store(root.root())), "ok");
  // "notnull" is quoted because NOTNULL is also an SQLite operator. The default value is reported
  // as written in the schema, which is why its quotes are part of the expected text.
  EXPECT_EQ(sqlite3_tool(database, "SELECT name, \"notnull\", dflt_value FROM pragma_table_info('labels') WHERE name "
                                   "= 'workflow_id'"),
            "workflow_id|1|'default'\n");
  // The old label belongs to the default workflow, which therefore needs no seed.
  EXPECT_EQ(sqlite3_tool(database, "SELECT id, workflow_id FROM labels"), "old|default\n");
}

TEST(MetadataStore, OpeningFailuresAreTheirOwnTexts) {
  test::MetadataRoot root;
  // Absolute means starting with a slash, so the empty path and "./root" are refused with the same
  // text as a plain relative one.
  for (const auto* relative : {"", "relative/root", "./root"}) {
    EXPECT_EQ(result_text(open_metadata_store(relative)), kRootNotAbsolute) << relative;
  }
  std::filesystem::create_directories(root.root());
  std::ofstream(root.item("file")) << "x";
  // The root is itself a regular file, so its .tx folder cannot be created, and the system's own
  // error text is passed on.
  EXPECT_EQ(result_text(open_metadata_store(root.item("file"))), "Not a directory (os error 20)");
  EXPECT_FALSE(std::filesystem::exists(root.item("file/.tx")));

  std::filesystem::create_directories(root.item("junk/.tx"));
  // The file has to hold something: SQLite takes an empty file for a new database, but 4096 bytes
  // without its header are refused.
  std::ofstream(metadata_store_path(root.item("junk"))) << std::string(4096, 'j');
  const auto junk = open_metadata_store(root.item("junk"));
  ASSERT_FALSE(junk);
  // Callers can tell this failure by its kind and need not compare the text.
  EXPECT_EQ(junk.error().kind(), ErrorKind::Corrupt);
  EXPECT_EQ(junk.error().text(), "file is not a database");
}

TEST(MetadataStore, ANewStoreAnotherOpeningWritesTurnsToTheLogOnceItIsFree) {
  test::MetadataRoot root;
  std::filesystem::create_directories(root.root() + "/.tx");
  const auto database = metadata_store_path(root.root());
  // Creating a table through the tool leaves a real database that is not yet in write-ahead log
  // mode, so the opening below still has the switch to make.
  sqlite3_tool(database, "CREATE TABLE other (x)");
  // Another opening about to write keeps this one from switching to the log.
  auto writer = *platform::SqliteConnection::open(database, platform::SqliteAccess::ReadWriteCreate, 5000);
  ASSERT_EQ(result_text(writer.execute("BEGIN IMMEDIATE")), "ok");
  // The opening has to wait for the writer, so it runs on another thread while this one keeps the
  // transaction open.
  auto opening = std::async(std::launch::async, [&] { return result_text(open_metadata_store(root.root())); });
  // Still running after 200 ms means that the opening neither gave up on the busy database nor
  // went on without the switch.
  EXPECT_EQ(opening.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  ASSERT_EQ(result_text(writer.execute("COMMIT")), "ok");
  // The wait is bounded, so an opening that never returns fails the test and does not hang it.
  EXPECT_EQ(test::get_within(opening, "the opening of the store"), "ok");
  // The opening must not merely succeed once the lock is gone; it must also have made the switch
  // it was waiting for.
  EXPECT_EQ(sqlite3_tool(database, "PRAGMA journal_mode"), "wal\n");
}

TEST(MetadataStore, TwoProcessesOpeningANewStoreAtOnceBothSeeFiveSeedLabels) {
  test::MetadataRoot root;
  {
    // Tables without seed labels: both openings find the seed missing.
    auto store = open_metadata_store(root.root());
    ASSERT_EQ(result_text(store->execute("DELETE FROM labels")), "ok");
  }
  // The connection is optional so that one callback can open it and another can drop it while the
  // processes run.
  std::optional<platform::SqliteConnection> holder;
  // Both processes find no labels and want to insert the same five. Ids are primary keys, so if
  // the later one relied on what it read before the lock and inserted plainly, it would fail on a
  // UNIQUE constraint.
  const auto lines = test::run_in_processes(
      2,
      [&](int) {
        auto store = open_metadata_store(root.root());
        return std::vector<std::string>{store ? "ok" : store.error().text()};
      },
      [&] {
        // The write lock keeps both openings at their first write until both
        // have read what is missing.
        holder = *platform::SqliteConnection::open(metadata_store_path(root.root()),
                                                   platform::SqliteAccess::ReadWriteCreate, 5000);
        ASSERT_EQ(result_text(holder->execute("BEGIN IMMEDIATE")), "ok");
      },
      [&] {
        // The pause gives both openings time to reach the lock. Dropping the connection then
        // closes it, which rolls back its open transaction and lets them go on one after the
        // other.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holder.reset();
      });
  EXPECT_EQ(lines, (std::vector<std::string>{"ok", "ok"}));
  // The order is checked along with the ids, so the five labels must be the complete seed, each
  // present once.
  EXPECT_EQ(root.rows("SELECT id FROM labels ORDER BY sort_order"),
            (std::vector<std::string>{"draft", "review", "approved", "blocked", "archived"}));
}

}  // namespace
}  // namespace tx::portable_metadata
