// The SQLite inspector on databases made by the sqlite3 tool: listing,
// paging, filters, cell texts and every refusal, the file left as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/sqlite_database.h"
#include "test_support/files.h"
#include "test_support/result_text.h"
#include "test_support/subprocess.h"
#include "test_support/temp_dir.h"
#include "viewers/sqlite_viewer.h"

namespace tx::viewers {
namespace {

namespace sqlite_viewer_test {

// A database made by the sqlite3 tool from an SQL script.
std::string make_database(const test::TempDir& dir, const std::string& name, const std::string& script) {
  // The script reaches the tool on standard input, so many statements can be passed without any
  // shell quoting; sqlite3 creates the file at the path when it does not exist yet.
  const auto path = (dir.path() / name).string();
  const auto run = test::run_process("/usr/bin/sqlite3", {path}, script);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns a string. A failed script therefore still yields a path, and
  // the caller's own checks fail after this one.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return path;
}

// The rows `sqlite3 -readonly` prints for a statement, cells joined by "|".
std::vector<std::string> tool_rows(const std::string& path, const std::string& sql) {
  // The tool prints a NULL as empty text by default while the inspector writes "NULL", so the two
  // outputs can be compared only for tables without NULL cells.
  const auto run = test::run_process("/usr/bin/sqlite3", {"-readonly", "-batch", path, sql}, "");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::vector<std::string> rows;
  std::istringstream lines(run.out);
  // Splitting at newlines makes empty output an empty list, which equals what joined gives for a
  // page without rows. A cell holding a newline would be split into two rows here.
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  return rows;
}

// Puts a page into the shape tool_rows returns, with the separator of the tool's default list
// mode: the cells "Alpha", "1" and "NULL" become "Alpha|1|NULL", and a single cell gets no
// separator.
std::vector<std::string> joined(const SqliteViewerPage& page) {
  std::vector<std::string> rows;
  for (const auto& row : page.rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + row[i];
    rows.push_back(line);
  }
  return rows;
}

// The filter comes before the sort column here but after it in the request, so the aggregate below
// must keep the order of the struct's fields and not that of these parameters.
SqliteViewerRequest page_of(const std::string& path, std::optional<std::string> object, std::uint32_t offset = 0,
                            std::string filter = {}, std::optional<std::string> sort = std::nullopt,
                            bool descending = false) {
  return {path, std::move(object), offset, std::move(sort), descending, std::move(filter)};
}

// Builds SQL for a table with ids 1 to `rows`. The words are scrambled against the ids: 1 gives
// 7919 % 1000, so "w919", and 2 gives "w838". As 7919 shares no factor with 1000, words do not
// repeat within the first 1000 rows, and sorting by word has no ties that two queries could order
// differently.
std::string numbered_table(const std::string& table, int rows) {
  return fmt::format(
      "CREATE TABLE {0}(id INTEGER PRIMARY KEY, word TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<{1}) "
      "INSERT INTO {0} SELECT i, 'w' || (i * 7919 % 1000) FROM n;",
      table, rows);
}

}  // namespace sqlite_viewer_test

using sqlite_viewer_test::joined;
using sqlite_viewer_test::make_database;
using sqlite_viewer_test::page_of;
using sqlite_viewer_test::tool_rows;

TEST(SqliteViewer, ListsTablesAndViewsByNameWithoutTheEnginesOwn) {
  test::TempDir dir;
  // AUTOINCREMENT makes SQLite add its own sqlite_sequence table, which must stay out of the list,
  // as must the index. The expected result keeps the table "sqlite" and leaves out "Sqlitex".
  const auto path = make_database(dir, "list.db",
                                  "CREATE TABLE b(x); CREATE TABLE \"Zed\"(x); CREATE TABLE a(x);"
                                  "CREATE VIEW v AS SELECT x FROM a; CREATE TABLE sqlite(x); CREATE TABLE Sqlitex(x);"
                                  "CREATE TABLE t(id INTEGER PRIMARY KEY AUTOINCREMENT);"
                                  "CREATE INDEX ia ON a(x);");
  // The second request has an offset, a filter and a sort column that does not exist. Without a
  // selected object they have no effect, so both requests must give the same list and no sort
  // error.
  for (const auto& request : {page_of(path, std::nullopt), page_of(path, std::nullopt, 999, "x", "zz", true)}) {
    const auto page = inspect_sqlite_database(request);
    ASSERT_TRUE(page) << test::result_text(page);
    std::vector<std::string> listed;
    for (const auto& object : page->objects) {
      listed.push_back(object.name + (object.kind == SqliteObjectKind::View ? ":view" : ":table"));
    }
    // The names are in byte order, so the capital in "Zed" puts it before "a". That order also
    // makes the view the last entry, which the next check relies on.
    EXPECT_EQ(listed, (std::vector<std::string>{"Zed:table", "a:table", "b:table", "sqlite:table", "t:table", "v:view"}));
    EXPECT_EQ(page->objects.back().schema, "CREATE VIEW v AS SELECT x FROM a");
    EXPECT_TRUE(page->columns.empty());
    EXPECT_TRUE(page->rows.empty());
    EXPECT_FALSE(page->has_more);
  }
}

TEST(SqliteViewer, PagesMatchTheSqliteToolAndTellWhetherMoreFollow) {
  test::TempDir dir;
  const auto path = make_database(dir, "pages.db",
                                  sqlite_viewer_test::numbered_table("t120", 120) +
                                      sqlite_viewer_test::numbered_table("t100", 100) + "CREATE TABLE empty(a, b);");
  // The t100 row at offset 50 is the telling one: the page is full, yet nothing follows, so a full
  // page alone must not set has_more. For t120 at offset 50 the page is just as full, but 20 rows
  // remain. An offset past the end gives an empty page and no error.
  const struct {
    std::string table;
    std::uint32_t offset;
    std::size_t rows;
    bool more;
  } cases[] = {
      {"t120", 0, 50, true}, {"t120", 50, 50, true},  {"t120", 100, 20, false}, {"t100", 50, 50, false},
      {"t100", 100, 0, false}, {"t100", 1'000'000, 0, false}, {"empty", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table + " at " + std::to_string(c.offset));
    const auto page = inspect_sqlite_database(page_of(path, c.table, c.offset));
    ASSERT_TRUE(page) << test::result_text(page);
    EXPECT_EQ(page->rows.size(), c.rows);
    EXPECT_EQ(page->has_more, c.more);
    // The column names come back even when there are no rows to take them from.
    const std::vector<std::string> columns =
        c.table == "empty" ? std::vector<std::string>{"a", "b"} : std::vector<std::string>{"id", "word"};
    EXPECT_EQ(page->columns, columns);
    // Neither side sorts here, so the comparison relies on both reading a plain table in rowid
    // order.
    EXPECT_EQ(joined(*page), tool_rows(path, fmt::format("SELECT * FROM {} LIMIT 50 OFFSET {}", c.table, c.offset)));
  }
  // Filtered and sorted, against the same statement in the tool.
  const auto sorted = inspect_sqlite_database(page_of(path, "t120", 3, "W9", "word", true));
  ASSERT_TRUE(sorted) << test::result_text(sorted);
  // Offset 3 counts rows after filtering and sorting. The capital in "W9" has to match the
  // lower-case words, which is why both sides of instr are lowered.
  EXPECT_EQ(joined(*sorted),
            tool_rows(path, "SELECT * FROM t120 WHERE instr(lower(CAST(id AS TEXT)), lower('W9')) > 0 OR "
                            "instr(lower(CAST(word AS TEXT)), lower('W9')) > 0 ORDER BY word DESC LIMIT 50 OFFSET 3"));
  // Without this, two empty lists would compare equal above and the check would prove nothing.
  EXPECT_FALSE(sorted->rows.empty());
}

TEST(SqliteViewer, FiltersCompareTextFormsIgnoringAsciiCaseAndQuoteEveryName) {
  test::TempDir dir;
  const auto path = make_database(
      dir, "filters.db",
      "CREATE TABLE \"we\"\"ird\"(\"co\"\"l\" TEXT, n, b BLOB);"
      "INSERT INTO \"we\"\"ird\" VALUES ('Alpha', 1, NULL), ('BETA', NULL, NULL), (NULL, 2, x'6e756c6c'),"
      "('ÄLPHA', 3, NULL), ('x\"y', 4, NULL);");
  // The SQL above writes the name with its quote doubled, while requests carry it as stored. The
  // inspector has to do the doubling itself when it builds its statement.
  const std::string table = "we\"ird";
  const struct {
    std::string filter;
    std::vector<std::string> rows;
  } cases[] = {
      {"aLpHa", {"Alpha|1|NULL"}},                      // ASCII case only: "ÄLPHA" stays apart
      {"äl", {}},                                       // SQLite's lower() leaves non-ASCII letters
      {"null", {"NULL|2|[BLOB: 4 bytes]"}},             // a NULL cell matches nothing; a BLOB by its bytes
      {"\"", {"x\"y|4|NULL"}},
      {"%", {}},                                        // bound as a value, not a pattern
      {"", {"Alpha|1|NULL", "BETA|NULL|NULL", "NULL|2|[BLOB: 4 bytes]", "ÄLPHA|3|NULL", "x\"y|4|NULL"}},
  };
  for (const auto& c : cases) {
    const auto page = inspect_sqlite_database(page_of(path, table, 0, c.filter));
    ASSERT_TRUE(page) << c.filter << ": " << test::result_text(page);
    EXPECT_EQ(joined(*page), c.rows) << c.filter;
  }
  const auto sorted = inspect_sqlite_database(page_of(path, table, 0, "", "co\"l", false));
  ASSERT_TRUE(sorted) << test::result_text(sorted);
  EXPECT_EQ(sorted->columns, (std::vector<std::string>{"co\"l", "n", "b"}));
  // SQLite sorts NULL before any other value in ascending order, so the row without text in this
  // column comes first.
  EXPECT_EQ(joined(*sorted).front(), "NULL|2|[BLOB: 4 bytes]");
  const auto descending = inspect_sqlite_database(page_of(path, table, 0, "", "n", true));
  ASSERT_TRUE(descending) << test::result_text(descending);
  EXPECT_EQ(joined(*descending).front(), "x\"y|4|NULL");
  // A sort name has to equal a column name exactly. "N" is refused although SQL would accept it
  // for n, an empty name does not mean "unsorted", and the doubled quote is the SQL spelling, not
  // the name.
  for (const std::string sort : {"N", "", "co\"\"l"}) {
    EXPECT_EQ(test::result_text(inspect_sqlite_database(page_of(path, table, 0, "", sort))), "Invalid sort column.");
  }
}

TEST(SqliteViewer, CellTextsForEveryStorageClass) {
  test::TempDir dir;
  const auto path = make_database(
      dir, "cells.db",
      "CREATE TABLE c(v);"
      "INSERT INTO c VALUES (NULL), (-9223372036854775808), (3.0), (0.1), (-2.5e-7), (x''), (x'00ff'),"
      "(printf('%.2048c', 'a')), (printf('%.2049c', 'a')), (printf('%.2047c', 'a') || 'é'),"
      "(CAST(x'61ff62' AS TEXT)), (printf('%.8193c', 'a')), ('');");
  // The column has no declared type, so SQLite stores the values without converting them, and 3.0
  // is still a real number when the inspector prints it as "3". With no sort, the cells come in
  // the order of insertion.
  const auto page = inspect_sqlite_database(page_of(path, "c"));
  ASSERT_TRUE(page) << test::result_text(page);
  const std::string a2048(2048, 'a');
  // Text is cut after 2048 characters, not bytes: 2047 letters plus "é" take 2049 bytes and stay
  // whole, while 2049 letters lose one and gain an ellipsis. Small reals are written out in full,
  // without an exponent. The byte FF is not valid UTF-8 and becomes U+FFFD.
  const std::vector<std::string> expected = {
      "NULL", "-9223372036854775808", "3", "0.1", "-0.00000025", "[BLOB: 0 bytes]", "[BLOB: 2 bytes]",
      a2048, a2048 + "\u2026", std::string(2047, 'a') + "é", "a\uFFFDb", a2048 + "\u2026", ""};
  EXPECT_EQ(joined(*page), expected);

  // Cut at 8192 bytes: a character split there decodes as U+FFFD and the cut is marked.
  std::string long_wide;
  for (int i = 0; i < 4097; ++i) long_wide += "é";  // 8194 bytes, 4097 characters
  // Here the byte limit falls between two characters, as 8192 bytes are exactly 4096 of them. The
  // 2048 character limit then decides what is shown, so the result is 4096 bytes long.
  EXPECT_EQ(sqlite_text_cell(long_wide), [] {
    std::string cut;
    for (int i = 0; i < 2048; ++i) cut += "é";
    return cut + "\u2026";
  }());
  // These 8193 bytes are cut in the middle of the last character, far beyond the 2048 characters
  // shown. The letters take one byte each, so everything after position 2048 must be the ellipsis
  // alone.
  EXPECT_EQ(sqlite_text_cell(std::string(8191, 'a') + "é").substr(2048), "\u2026");
}

TEST(SqliteViewer, RefusalsAnswerTheirTexts) {
  test::TempDir dir;
  // Dropping t at the end leaves the view "broken" listed but impossible to run. The table "wide"
  // gets c0 to c128, 129 columns, one more than the limit.
  const auto path = make_database(dir, "ok.db",
                                  "CREATE TABLE t(a); CREATE VIEW broken AS SELECT * FROM t;"
                                  "CREATE TABLE wide(" +
                                      [] {
                                        std::string columns = "c0";
                                        for (int i = 1; i < 129; ++i) columns += ",c" + std::to_string(i);
                                        return columns;
                                      }() +
                                      "); DROP TABLE t;");
  // Thirteen bytes that begin like a database but end too early give a read error, whereas the
  // longer file below can be read and is refused for its content.
  std::ofstream(dir.path() / "short.db") << "SQLite format";
  std::ofstream(dir.path() / "other.db") << "PK\3\4 this is not a database at all";
  const auto fifo = (dir.path() / "fifo").string();
  // Nobody ever writes to this pipe. An ordinary blocking open for reading would wait for a writer
  // and hang the test, so the case also shows that the inspector comes back.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string many_script;
  // One table above the limit of 500. Selecting a single existing table does not get round the
  // limit, as the "t1" case expects the same refusal.
  for (int i = 0; i < 501; ++i) many_script += fmt::format("CREATE TABLE t{}(x);", i);
  const auto many = make_database(dir, "many.db", many_script);
  const std::string wide_filter = std::string(1023, 'x') + "é";  // 1025 bytes, 1024 characters

  // The path cases cover a relative name, an empty one, an embedded NUL and a "::" suffix. Object
  // names match by exact case, so "WIDE" does not find "wide". The last case passes SQLite's own
  // message through unchanged.
  const struct {
    SqliteViewerRequest request;
    std::string text;
  } cases[] = {
      {page_of("ok.db", std::nullopt), "Invalid database path or page"},
      {page_of("", std::nullopt), "Invalid database path or page"},
      {page_of(path + std::string(1, '\0'), std::nullopt), "Invalid database path or page"},
      {page_of(path + "::t", std::nullopt), "Invalid database path or page"},
      {page_of(path, std::nullopt, 1'000'001), "Invalid database path or page"},
      {page_of(path, std::nullopt, 0, wide_filter), "Invalid database path or page"},
      {page_of((dir.path() / "missing.db").string(), std::nullopt),
       "Cannot read database: No such file or directory (os error 2)"},
      {page_of(dir.path().string(), std::nullopt), "Cannot read database: Is a directory (os error 21)"},
      {page_of(fifo, std::nullopt), "Cannot read database: failed to fill whole buffer"},
      {page_of((dir.path() / "short.db").string(), std::nullopt), "Cannot read database: failed to fill whole buffer"},
      {page_of((dir.path() / "other.db").string(), std::nullopt),
       "Not a supported SQLite database (it may be encrypted)."},
      {page_of(many, std::nullopt), "Database has too many objects to display (limit: 500)."},
      {page_of(many, "t1"), "Database has too many objects to display (limit: 500)."},
      {page_of(path, "WIDE"), "The selected table or view no longer exists."},
      {page_of(path, "wide"), "Table has too many columns to display (limit: 128)."},
      {page_of(path, "broken"), "no such table: main.t"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::result_text(inspect_sqlite_database(c.request)), c.text) << c.request.path;
  }
  // The limits themselves are taken.
  EXPECT_TRUE(inspect_sqlite_database(page_of(path, std::nullopt, 1'000'000, std::string(1024, 'x'))));
}

TEST(SqliteViewer, ExactlyFiveHundredObjectsAreListed) {
  test::TempDir dir;
  std::string script;
  // With the view added below, 499 tables make 500 objects, so tables and views count towards one
  // shared limit.
  for (int i = 0; i < 499; ++i) script += fmt::format("CREATE TABLE t{:03}(x);", i);
  script += "CREATE VIEW v AS SELECT 1;";
  const auto page = inspect_sqlite_database(page_of(make_database(dir, "500.db", script), std::nullopt));
  ASSERT_TRUE(page) << test::result_text(page);
  EXPECT_EQ(page->objects.size(), 500u);
}

TEST(SqliteViewer, ASlowStatementIsInterruptedAtTheDeadline) {
  test::TempDir dir;
  // The recursion counts up from 1 and no row meets i < 0, so not even a first row arrives. A row
  // limit cannot end such a statement; it takes the interrupt at the deadline.
  const auto path = make_database(dir, "slow.db",
                                  "CREATE VIEW endless AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                                  "SELECT i+1 FROM n) SELECT i FROM n WHERE i < 0;");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(test::result_text(inspect_sqlite_database(page_of(path, "endless"), std::chrono::milliseconds(200))),
            "interrupted");
  // The bound is far above the 200 milliseconds allowed, which leaves room for a slow machine and
  // still catches a statement that runs on.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(SqliteViewer, ALockHeldElsewhereAnswersBusyAndTheFileNeverChanges) {
  test::TempDir dir;
  // In the rollback journal mode an exclusive transaction keeps readers out. In write-ahead mode a
  // reader could proceed, and the busy answer would not appear.
  const auto path = make_database(dir, "locked.db", "PRAGMA journal_mode=DELETE; CREATE TABLE t(a); INSERT INTO t VALUES (1);");
  const auto before = test::read_file(path);
  {
    // The inner block closes this connection before the next inspection, so that one runs with no
    // other connection on the file.
    auto holder = platform::SqliteConnection::open(path, platform::SqliteAccess::ReadWriteCreate, 0);
    ASSERT_TRUE(holder) << test::result_text(holder);
    ASSERT_EQ(test::result_text(holder->execute("BEGIN EXCLUSIVE; INSERT INTO t VALUES (2);")), "ok");
    EXPECT_EQ(test::result_text(inspect_sqlite_database(page_of(path, "t"))), "database is locked");
    ASSERT_EQ(test::result_text(holder->execute("ROLLBACK;")), "ok");
  }
  // Uses filter, sort and descending order together, so the check for an unchanged file covers a
  // statement that does all three.
  const auto page = inspect_sqlite_database(page_of(path, "t", 0, "1", "a", true));
  ASSERT_TRUE(page) << test::result_text(page);
  EXPECT_EQ(joined(*page), std::vector<std::string>{"1"});
  EXPECT_EQ(test::read_file(path), before);
  // A journal left beside the database would mean that something had written to it or that a
  // rollback had not finished.
  EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
}

TEST(SqliteViewer, AViewCannotLoadCodeIntoTheInspector) {
  test::TempDir dir;
  // Creating the view only stores its text; the function call matters when the view is read, which
  // is where the inspector has to refuse it.
  const auto path = make_database(dir, "views.db", "CREATE VIEW ext AS SELECT load_extension('/tmp/x.so');");
  EXPECT_EQ(test::result_text(inspect_sqlite_database(page_of(path, "ext"))), "unsafe use of load_extension()");
}

}  // namespace
}  // namespace tx::viewers
