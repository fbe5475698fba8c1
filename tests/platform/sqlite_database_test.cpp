// The SQLite owners: what a failed call becomes, and a transaction that is
// not committed.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "platform/sqlite_database.h"
#include "test_support/temp_dir.h"

namespace tx::platform {
namespace {

// Runs SqliteConnection, SqliteTransaction and describe_database_error against real database files
// in a temporary folder. outcome() folds a Result<void> into one string, "ok" or the error kind's
// number, a colon and the text, so one comparison checks both. The tests share no state, but
// inside each one the order of calls matters: locks, cached statements and the interrupt flag
// carry over from one statement to the next.
std::string outcome(const Result<void>& result) {
  if (result) return "ok";
  return fmt::format("{}:{}", static_cast<int>(result.error().kind()), result.error().text());
}

TEST(SqliteDatabase, FailuresCarryTheirKindAndSqlitesText) {
  test::TempDir folder;
  const auto path = (folder.path() / "store.sqlite").string();
  auto writer = SqliteConnection::open(path, SqliteAccess::ReadWriteCreate, 0);
  ASSERT_TRUE(writer);
  // The primary key is what makes a second 'a' fail later. In WAL mode the other connections can
  // still open and read while the writer holds a transaction.
  ASSERT_EQ(outcome(writer->execute("PRAGMA journal_mode=WAL; CREATE TABLE t (id TEXT PRIMARY KEY)")), "ok");
  auto other = SqliteConnection::open(path, SqliteAccess::ReadWriteCreate, 0);
  auto reader = SqliteConnection::open(path, SqliteAccess::ReadOnly, 0);
  ASSERT_TRUE(other && reader);
  // BEGIN IMMEDIATE takes the write lock at once, and with no COMMIT here the writer keeps it
  // through the failing calls below. That is why the next insert, from another connection, is
  // Busy.
  ASSERT_EQ(outcome(writer->execute("BEGIN IMMEDIATE; INSERT INTO t VALUES ('a')")), "ok");

  const auto kind = [](ErrorKind k) { return std::to_string(static_cast<int>(k)); };
  EXPECT_EQ(outcome(other->execute("INSERT INTO t VALUES ('b')")), kind(ErrorKind::Busy) + ":database is locked");
  // The kind is Denied although the writer still holds the lock: the connection's read-only access
  // decides, not the lock.
  EXPECT_EQ(outcome(reader->execute("INSERT INTO t VALUES ('c')")),
            kind(ErrorKind::Denied) + ":attempt to write a readonly database");
  // A failed constraint undoes only its own statement, so the transaction stays open with the
  // first 'a' in it, ready for the COMMIT below. The error has no kind of its own and arrives as
  // Io.
  EXPECT_EQ(outcome(writer->execute("INSERT INTO t VALUES ('a')")),
            kind(ErrorKind::Io) + ":UNIQUE constraint failed: t.id");
  {
    // Dropped uncommitted: its insert and the one before it are gone.
    auto transaction = SqliteTransaction::begin(*other, "BEGIN DEFERRED");
    // A deferred BEGIN takes no lock, so the writer can commit while the other transaction is
    // open. The commit also frees the write lock that the insert of 'b' needs.
    EXPECT_EQ(outcome(writer->execute("COMMIT")), "ok");
    ASSERT_TRUE(transaction);
    ASSERT_EQ(outcome(other->execute("INSERT INTO t VALUES ('b')")), "ok");
  }
  EXPECT_FALSE(other->in_transaction());
  auto count = reader->prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count && *count->step());
  // Only the committed 'a' counts: 'b' was first refused and then rolled back, and 'c' never got
  // in.
  EXPECT_EQ(*count->integer(0), 1);
  // A column read as the wrong type is an error that names the column; the integer is not turned
  // into text.
  EXPECT_EQ(count->text(0).error().text(), "Invalid column type Integer at index: 0, name: COUNT(*) (expected Text)");

  // ReadWriteCreate makes a missing file but not its missing folders.
  const auto missing = (folder.path() / "no/such/folder.sqlite").string();
  const auto unopened = SqliteConnection::open(missing, SqliteAccess::ReadWriteCreate, 0);
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error().text(), "unable to open database file: " + missing);
  std::ofstream(folder.path() / "junk") << std::string(1024, 'x');
  // Opening succeeds because SQLite does not read the file's header until a statement needs it, so
  // the damage shows only in execute().
  auto junk = SqliteConnection::open((folder.path() / "junk").string(), SqliteAccess::ReadWriteCreate, 0);
  ASSERT_TRUE(junk);
  EXPECT_EQ(outcome(junk->execute("SELECT * FROM sqlite_master")), kind(ErrorKind::Corrupt) + ":file is not a database");
}

TEST(SqliteDatabase, ACachedStatementComesBackResetAndOutlivesAMove) {
  test::TempDir folder;
  auto opened = SqliteConnection::open((folder.path() / "store.sqlite").string(), SqliteAccess::ReadWriteCreate, 0);
  ASSERT_TRUE(opened);
  ASSERT_EQ(outcome(opened->execute("CREATE TABLE t (id TEXT); INSERT INTO t VALUES ('a'), ('b')")), "ok");
  constexpr std::string_view kSql = "SELECT id FROM t WHERE id >= ?1 ORDER BY id";
  auto first = opened->cached(kSql);
  ASSERT_TRUE(first.has_value());
  (*first)->bind(1, "a");
  const auto stepped = (*first)->step();
  ASSERT_TRUE(stepped) << stepped.error().text();
  ASSERT_TRUE(*stepped);  // left on its first row
  // The connection moves while a statement stands in the middle of its rows, and the pointer in
  // first must stay valid.
  SqliteConnection moved = std::move(*opened);
  auto again = moved.cached(kSql);
  ASSERT_TRUE(again.has_value());
  // The same SQL text gives back the same statement object, not a newly prepared one.
  EXPECT_EQ(*again, *first);
  // Comparing id with NULL is never true. Had the old binding stayed, a row would come back here.
  EXPECT_FALSE(*(*again)->step());  // from the start, with ?1 unbound (NULL): no row
  auto third = moved.cached(kSql);  // reset again, so it binds anew
  ASSERT_TRUE(third.has_value());
  (*third)->bind(1, "b");
  ASSERT_TRUE(*(*third)->step());
  EXPECT_EQ(*(*third)->text(0), "b");
  const auto unprepared = moved.cached("SELEC");  // a failed preparation is not kept
  ASSERT_FALSE(unprepared.has_value());
  EXPECT_EQ(unprepared.error().text(), "near \"SELEC\": syntax error");
  // Asking again must fail again and not hand out an empty entry kept from the first try.
  EXPECT_FALSE(moved.cached("SELEC").has_value());
}

TEST(SqliteDatabase, ARaisedFlagInterruptsTheRunningStatement) {
  test::TempDir folder;
  auto connection = SqliteConnection::open((folder.path() / "s.sqlite").string(), SqliteAccess::ReadWriteCreate, 0);
  ASSERT_TRUE(connection);
  // Counting to 200000 needs no table, yet runs long enough for the flag to be noticed in
  // mid-query.
  constexpr std::string_view kLong =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200000) SELECT count(*) FROM n";
  std::atomic<bool> stop{false};
  connection->interrupt_when_set(&stop, 1000);
  // With the flag down the query finishes, so watching a flag does not by itself stop anything.
  EXPECT_EQ(outcome(connection->execute(kLong)), "ok");
  stop.store(true);
  EXPECT_EQ(outcome(connection->execute(kLong)), fmt::format("{}:interrupted", static_cast<int>(ErrorKind::Io)));
  // The flag is still raised, so the last query can succeed only if the connection has let go of
  // it.
  connection->interrupt_when_set(nullptr, 0);
  EXPECT_EQ(outcome(connection->execute(kLong)), "ok");
}

TEST(SqliteDatabase, APathIsNeverTakenAsAUri) {
  test::TempDir folder;
  const auto current = std::filesystem::current_path();
  // The name is relative, so the working folder decides where the file lands. That folder belongs
  // to the whole process and is put back before an assertion can leave the test.
  std::filesystem::current_path(folder.path());
  auto uri = SqliteConnection::open("file:named.sqlite?mode=memory", SqliteAccess::ReadWriteCreate, 0);
  std::filesystem::current_path(current);
  ASSERT_TRUE(uri);
  // SQLite settles the full path when it opens, so this write reaches the temporary folder
  // although the working folder has changed back.
  ASSERT_EQ(outcome(uri->execute("CREATE TABLE t (x)")), "ok");
  // Read as a URI, mode=memory would have left no file; here the whole string is the file's name.
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "file:named.sqlite?mode=memory"));
}

TEST(SqliteDatabase, AFullDiskIsTheSystemsOwnErrorWhateverSqliteCallsIt) {
  // Without a connection there is no message to ask for, so the text has to come from the code
  // alone.
  const auto error = describe_database_error(nullptr, SQLITE_FULL);
  EXPECT_EQ(error.kind(), ErrorKind::NoSpace);
  EXPECT_EQ(error.text(), "No space left on device (os error 28)");
  EXPECT_EQ(describe_database_error(nullptr, SQLITE_IOERR).text(), "disk I/O error");
}

TEST(SqliteDatabase, InAUsersFolderNoLinkIsFollowedToTheFileOrItsFolder) {
  test::TempDir folder;
  const auto real = folder.path() / "real";
  std::filesystem::create_directories(real);
  std::filesystem::create_directory_symlink(real, folder.path() / "linked");
  std::filesystem::create_directory_symlink(folder.path(), folder.path() / "above");
  const auto open_in_users_folder = [](const std::filesystem::path& path) {
    auto opened = SqliteConnection::open(path.string(), SqliteAccess::ReadWriteCreate, 0, SqliteFolder::Users);
    return opened ? outcome(opened->execute("PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS t (x)"))
                  : opened.error().text();
  };
  // A link above the holding folder is the way the user went.
  EXPECT_EQ(open_in_users_folder(folder.path() / "above/real/db.sqlite"), "ok");
  // Here the link is the folder that directly holds the database, unlike "above", which lies one
  // level higher.
  EXPECT_EQ(open_in_users_folder(folder.path() / "linked/db.sqlite"),
            (folder.path() / "linked").string() + " is a symbolic link, which is not followed");
  std::filesystem::create_symlink(real / "db.sqlite", real / "alias.sqlite");
  EXPECT_EQ(open_in_users_folder(real / "alias.sqlite"),
            (real / "alias.sqlite").string() + " is a symbolic link, which is not followed");
  // SQLite names its shared-memory file after the database with "-shm" added, so a link waiting
  // under that name would be opened along with it.
  std::filesystem::create_symlink(real / "db.sqlite", real / "new.sqlite-shm");
  EXPECT_EQ(open_in_users_folder(real / "new.sqlite"),
            (real / "new.sqlite-shm").string() + " is a symbolic link, which is not followed");
  // The refusal comes before the database is created, so no empty file is left behind.
  EXPECT_FALSE(std::filesystem::exists(real / "new.sqlite"));
  // The program's own folders are opened by name, as before.
  EXPECT_TRUE(SqliteConnection::open((real / "alias.sqlite").string(), SqliteAccess::ReadWriteCreate, 0));
}

}  // namespace
}  // namespace tx::platform
