// The journal database, preparing a journaled operation, the recovery list
// and the confirmation of a recorded outcome.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "journal_fixture.h"
#include "portable_metadata/journal_database.h"
#include "portable_metadata/journal_operations.h"

namespace tx::portable_metadata {
namespace journal_operations_test {

using test::journal_request;
using test::result_text;

// The config folder must be missing at the start, so one successful open has to make the folder,
// the file and both tables. The second half starts from a table with three columns and checks that
// opening adds the fourth.
TEST(JournalDatabase, OpeningMakesTheFolderTheSchemaAndTheMigration) {
  test::JournalFolder folder;
  ASSERT_FALSE(std::filesystem::exists(folder.config()));
  ASSERT_TRUE(open_metadata_journal(folder.journal()));
  // WAL mode is stored in the database file itself, so a separate tool still sees it after the
  // opening connection is gone.
  EXPECT_EQ(folder.rows("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // SQLite keeps the text of each CREATE TABLE statement, so this comparison pins column order,
  // constraints and spacing. A reworded statement fails here even when the tables would behave
  // alike.
  EXPECT_EQ(folder.rows("SELECT sql FROM sqlite_master WHERE type='table' ORDER BY name"),
            (std::vector<std::string>{
                "CREATE TABLE operations (id TEXT PRIMARY KEY, created_at TEXT NOT NULL, snapshot TEXT NOT NULL, "
                "file_outcome TEXT)",
                "CREATE TABLE root_backups (operation_id TEXT NOT NULL, root_path TEXT NOT NULL, backup_path TEXT "
                "NOT NULL, PRIMARY KEY(operation_id,root_path))"}));

  // A journal made before the outcome column gets it once, keeping its rows.
  test::JournalFolder old;
  {
    // The old table is made through a plain connection, because open_metadata_journal would create
    // it with the outcome column already there.
    std::filesystem::create_directories(old.config());
    auto made = platform::SqliteConnection::open(old.journal().string(), platform::SqliteAccess::ReadWriteCreate, 5000);
    ASSERT_TRUE(made);
    ASSERT_TRUE(made->execute("CREATE TABLE operations (id TEXT PRIMARY KEY, created_at TEXT NOT NULL, snapshot "
                              "TEXT NOT NULL); INSERT INTO operations VALUES ('op', 't', '[]')"));
  }
  // The second opening meets a table that already has the column. SQLite refuses to add a column
  // twice, so the migration has to cope with its own earlier result.
  for (int opening = 0; opening < 2; ++opening) ASSERT_TRUE(open_metadata_journal(old.journal()));
  // The added column comes last, which is where the fresh schema has it too, so SELECT * gives
  // both kinds of journal the same column order.
  EXPECT_EQ(old.rows("SELECT name FROM pragma_table_info('operations')"),
            (std::vector<std::string>{"id", "created_at", "snapshot", "file_outcome"}));
  EXPECT_EQ(old.rows("SELECT * FROM operations"), std::vector<std::string>{"op|t|[]|NULL"});
}

// One operation carries three requests: a folder, the root itself and a path without items. Each
// yields its own snapshot at the same index, all stored together in one row.
TEST(PrepareJournal, CapturesTheSourceSubtreeWithVersionsAndCatalogs) {
  test::MetadataRoot root;
  test::label_photo_items(root);
  test::JournalFolder folder;
  // The first source and the second root path end in a slash. Neither may change what is matched,
  // so the counts below are those of the plain paths.
  const auto prepared = prepare_journal_operation(
      folder.journal(), "op-1",
      {journal_request(root.root(), root.item("photos/"), "/elsewhere/photos"),
       journal_request(root.root() + "/", root.root(), "/elsewhere/all", true),
       journal_request(root.root(), root.item("photos/none"), "/elsewhere/none")});
  ASSERT_TRUE(prepared) << result_text(prepared);

  const auto rows = folder.rows("SELECT id, created_at, snapshot, file_outcome FROM operations");
  ASSERT_EQ(rows.size(), 1u);
  // The time stamp must be UTC with an explicit +00:00, its fraction of a second being optional.
  // The outcome is still NULL because preparing comes before any file work is reported.
  EXPECT_TRUE(std::regex_match(rows[0], std::regex(R"(op-1\|\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00\|.*\|NULL)")))
      << rows[0];
  // Neither the id nor the time stamp holds a "[", so the first one opens the snapshot. Searching
  // backwards for the NULL column keeps any "|" inside the JSON from cutting the text short.
  const auto snapshot_text = rows[0].substr(rows[0].find('[') , rows[0].rfind("|NULL") - rows[0].find('['));
  const auto snapshots = parse_snapshot_list(snapshot_text);
  ASSERT_TRUE(snapshots) << result_text(snapshots);
  ASSERT_EQ(snapshots->size(), 3u);
  EXPECT_EQ(serialize_snapshot_list(*snapshots), snapshot_text);

  const auto& photos = (*snapshots)[0];
  std::vector<std::string> paths;
  for (const auto& assignment : photos.assignments) paths.push_back(assignment.path);
  // Sorted here because the test promises nothing about the order of the captured items. The paths
  // photos2/c.jpg and photo.jpg share leading letters with the folder but must stay out, so
  // matching has to respect the "/" boundary.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"photos/a.jpg", "photos/sub/b.jpg"}));
  // Versions and assignments run in parallel: entry n of one describes the same path as entry n of
  // the other.
  ASSERT_EQ(photos.versions.size(), photos.assignments.size());
  for (std::size_t index = 0; index < photos.versions.size(); ++index) {
    EXPECT_EQ(photos.versions[index].path, photos.assignments[index].path);
  }
  for (const auto& version : photos.versions) {
    if (version.path == "photos/sub/b.jpg") {
      // This item has a metadata row whose label is NULL, so the version holds [null,"T5"] and not
      // a bare null. The history entry names its catalog by id alone.
      EXPECT_EQ(json::to_text(version),
                R"({"path":"photos/sub/b.jpg","label":[null,"T5"],"tags":[],"conflicts":[["review","T6"]],)"
                R"("history":[["review","approved","c-one","T3"]]})");
    }
  }
  EXPECT_EQ(photos.tags.size(), 1u);
  EXPECT_EQ(photos.workflows.size(), 1u);
  EXPECT_EQ(photos.labels.size(), 5u);
  EXPECT_EQ((*snapshots)[1].assignments.size(), 4u);  // the root itself: the whole store
  EXPECT_TRUE((*snapshots)[2].assignments.empty());
  EXPECT_TRUE((*snapshots)[2].versions.empty());
  // The label catalog is captured even when no item matches, so its size equals that of the first
  // snapshot.
  EXPECT_EQ((*snapshots)[2].labels.size(), 5u);

  // The same id again is refused by the key and leaves the first row.
  EXPECT_NE(result_text(prepare_journal_operation(folder.journal(), "op-1",
                                                  {journal_request(root.root(), root.root(), "/d")})),
            "ok");
  EXPECT_EQ(folder.rows("SELECT snapshot FROM operations"), std::vector<std::string>{snapshot_text});
}

// Every case is refused with an exact text, and all of them share one journal folder. A single
// check after the loop therefore shows that none of the seven created the journal file.
TEST(PrepareJournal, RefusalsJournalNothing) {
  test::MetadataRoot root;
  test::label_photo_items(root);
  test::TempDir bare;
  test::JournalFolder folder;
  const auto request = journal_request(root.root(), root.item("photos"), "/d");
  // The id may hold 1 to 256 bytes and no NUL; the explicit length 3 is what keeps the NUL inside
  // the string. In the fifth case a good request comes before a bad one, and the whole operation
  // is refused. In the sixth, the root's path with "2/x" added begins with the same text as the
  // root yet lies in a sibling folder.
  const struct {
    std::string id;
    std::vector<JournalRequest> requests;
    std::string text;
  } cases[] = {
      {"", {request}, "Invalid metadata operation receipt."},
      {std::string(257, 'x'), {request}, "Invalid metadata operation receipt."},
      {std::string("a\0b", 3), {request}, "Invalid metadata operation receipt."},
      {"op", {}, "Invalid metadata operation receipt."},
      {"op", {request, journal_request(root.root(), root.item("photos"), "")}, "Invalid metadata operation destination."},
      {"op", {journal_request(root.root(), root.root() + "2/x", "/d")}, "Metadata path is outside its managed root"},
      {"op", {journal_request(bare.path().string(), bare.path().string(), "/d")}, "Source metadata database is unavailable."},
  };
  for (const auto& c : cases) {
    // The length of the id labels a failure, since the ids themselves may be empty, very long or
    // hold a NUL.
    EXPECT_EQ(result_text(prepare_journal_operation(folder.journal(), c.id, c.requests)), c.text) << c.id.size();
  }
  EXPECT_FALSE(std::filesystem::exists(folder.journal()));
  // Looking for a missing store must not create one in the source folder.
  EXPECT_FALSE(std::filesystem::exists(bare.path() / ".tx"));
  // The longest allowed id succeeds with the same request and folder, so the refusals above came
  // from the inputs under test.
  EXPECT_EQ(result_text(prepare_journal_operation(folder.journal(), std::string(256, 'x'), {request})), "ok");
}

// Worker and index make every id distinct, so the primary key cannot refuse any of them. Whatever
// fails must come from the processes getting in each other's way.
TEST(PrepareJournal, PreparesFromSeveralProcessesAllLand) {
  test::MetadataRoot root;
  test::label_photo_items(root);
  test::JournalFolder folder;  // no journal yet: the first openings race to make it
  const auto results = test::run_in_processes(4, [&](int worker) {
    std::vector<std::string> lines;
    for (int index = 0; index < 5; ++index) {
      lines.push_back(result_text(prepare_journal_operation(
          folder.journal(), fmt::format("op-{}-{}", worker, index),
          {journal_request(root.root(), root.item("photos"), "/d/photos")})));
    }
    return lines;
  });
  // Four workers with five prepares each give 20 lines. A lock error in any process would show up
  // here as its message in place of "ok".
  EXPECT_EQ(results, std::vector<std::string>(20, "ok"));
  EXPECT_EQ(folder.rows("SELECT count(*) FROM operations"), std::vector<std::string>{"20"});
  EXPECT_EQ(folder.rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

TEST(PrepareJournal, AProcessKilledDuringALargePrepareLeavesNoRowOrAWholeOne) {
  test::MetadataRoot root;
  // One recursive query makes photos/1.jpg to photos/20000.jpg, enough items for the prepare to
  // take some time and be caught midway.
  root.execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 20000) "
      "INSERT INTO item_metadata SELECT 'photos/' || i || '.jpg', 'review', 'T' FROM n");
  test::JournalFolder folder;
  // The schema is made beforehand so that the kills fall on the prepare alone. The result is
  // dropped at once, as a SQLite connection must not be carried across a fork.
  ASSERT_TRUE(open_metadata_journal(folder.journal()));
  // Killed wherever it is once it has started: both ends are sound.
  for (const int delay_ms : {0, 50, 200}) {
    // The child writes one byte just before it prepares, so the delay counts from that point and
    // not from the fork.
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(started[0]);
      (void)!::write(started[1], "s", 1);
      // The delay is part of the id, giving op-0, op-50 and op-200, so a row left by one round
      // cannot block the next. The child ends with _exit, which skips the cleanup of fixtures the
      // parent still uses.
      const auto prepared = prepare_journal_operation(folder.journal(), fmt::format("op-{}", delay_ms),
                                                      {journal_request(root.root(), root.root(), "/d")});
      ::_exit(prepared ? 0 : 1);
    }
    ::close(started[1]);
    char go;
    ASSERT_EQ(test::wait_for_fd(started[0], POLLIN, std::chrono::steady_clock::now() + test::wait_deadline()), 1)
        << "the preparing process to start";
    // The parent has closed its own write end, so a child that dies early gives end of file. The
    // read then returns 0 and fails the test instead of hanging it.
    ASSERT_EQ(::read(started[0], &go, 1), 1);
    ::close(started[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  EXPECT_EQ(folder.rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  // Timing decides how many of the three rows exist, so their number is not checked and an empty
  // result passes. Each row that does exist must parse and hold all 20000 items.
  for (const auto& text : folder.rows("SELECT snapshot FROM operations")) {
    const auto snapshots = parse_snapshot_list(text);
    ASSERT_TRUE(snapshots) << result_text(snapshots);
    ASSERT_EQ(snapshots->size(), 1u);
    EXPECT_EQ(snapshots->front().assignments.size(), 20000u);
    EXPECT_EQ(snapshots->front().versions.size(), 20000u);
  }
}

TEST(RecoveryList, ListsEveryOperationNewestFirstWithItsBackups) {
  test::JournalFolder folder;
  // Listing before any journal exists succeeds with nothing, and must not create the config folder
  // as opening does.
  auto listed = list_journal_operations(folder.journal());
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_FALSE(std::filesystem::exists(folder.config()));

  test::MetadataRoot root;
  test::label_photo_items(root);
  ASSERT_TRUE(prepare_journal_operation(folder.journal(), "older",
                                        {journal_request(root.root(), root.item("photos"), "/d/photos"),
                                         journal_request(root.root(), root.item("none"), "/d/none")}));
  ASSERT_TRUE(prepare_journal_operation(folder.journal(), "newer", {journal_request(root.root(), root.item("photo.jpg"), "/d/p")}));
  {
    auto journal = open_metadata_journal(folder.journal());
    ASSERT_TRUE(journal);
    // The fixed year 2000 settles the order, since both prepares may fall within the same instant.
    // The backups go in as /z before /a, and one belongs to an id that has no operation.
    ASSERT_TRUE(journal->execute(
        "UPDATE operations SET created_at='2000-01-01T00:00:00+00:00' WHERE id='older';"
        "UPDATE operations SET file_outcome='{\"completedSources\":[\"/x\"],\"success\":true,\"partialSuccess\":false,"
        "\"userCancelled\":false}' WHERE id='older';"
        "INSERT INTO root_backups VALUES ('older','/z','/b/z.sqlite'),('older','/a','/b/a.sqlite'),('newer2','/a','x')"));
  }
  listed = list_journal_operations(folder.journal());
  ASSERT_TRUE(listed) << result_text(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "newer");
  EXPECT_FALSE((*listed)[0].file_outcome);
  // The backup row of newer2 must not attach to newer, so ids are compared whole and not by
  // prefix.
  EXPECT_TRUE((*listed)[0].root_backups.empty());
  const auto& older = (*listed)[1];
  ASSERT_EQ(older.requests.size(), 2u);
  ASSERT_EQ(older.assignment_paths.size(), 2u);
  // A request without items keeps an empty list, so assignment_paths stays aligned with requests
  // by index.
  EXPECT_EQ(older.assignment_paths[1], std::vector<std::string>{});
  EXPECT_EQ(older.requests[0].source_path, root.item("photos"));
  // Backups come out ordered by root path, the reverse of how they were inserted.
  EXPECT_EQ(json::to_text(older.root_backups),
            R"([{"rootPath":"/a","backupPath":"/b/a.sqlite"},{"rootPath":"/z","backupPath":"/b/z.sqlite"}])");
  const auto entry_text = json::to_text(older);
  EXPECT_TRUE(entry_text.starts_with(R"({"id":"older","createdAt":"2000-01-01T00:00:00+00:00","requests":[{"rootPath":)"))
      << entry_text;
  EXPECT_NE(entry_text.find(R"("fileOutcome":{"completedSources":["/x"],"success":true,"partialSuccess":false,"userCancelled":false},"rootBackups":)"),
            std::string::npos);

  // One damaged row fails the whole listing with the reader's text.
  {
    auto journal = open_metadata_journal(folder.journal());
    ASSERT_TRUE(journal->execute("UPDATE operations SET snapshot = snapshot || ' x' WHERE id='older'"));
  }
  // Only the start of the message is compared, because the column depends on the length of the
  // stored snapshot. The entry newer is intact but is not returned either.
  EXPECT_TRUE(result_text(list_journal_operations(folder.journal())).starts_with("trailing characters at line 1"));

  // A journal path that is a folder lists as empty.
  test::JournalFolder odd;
  // This makes a folder at the very path where the database file would be.
  std::filesystem::create_directories(odd.journal());
  listed = list_journal_operations(odd.journal());
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

TEST(ConfirmOutcome, AgreesAsSetsOfExactTextsAndWritesNothing) {
  test::JournalFolder folder;
  // The duplicate and the reversed order are deliberate: as a set this equals /r/a and /r/b, the
  // outcome recorded further down.
  const FileOutcome observed{.completed_sources = {"/r/b", "/r/a", "/r/b"}, .success = true};
  EXPECT_EQ(result_text(confirm_file_outcome(folder.journal(), "op", observed)), "Metadata recovery receipt is unavailable.");

  test::MetadataRoot root;
  test::label_photo_items(root);
  ASSERT_TRUE(prepare_journal_operation(folder.journal(), "op", {journal_request(root.root(), root.root(), "/d")}));
  constexpr std::string_view kNotRecorded = "The native file outcome has not been recorded; recovery evidence was retained.";
  EXPECT_EQ(result_text(confirm_file_outcome(folder.journal(), "op", observed)), kNotRecorded);
  // An unknown id gives the same answer as a known one without an outcome. Only a missing journal
  // gets the other text.
  EXPECT_EQ(result_text(confirm_file_outcome(folder.journal(), "other", observed)), kNotRecorded);
  {
    auto journal = open_metadata_journal(folder.journal());
    // No WHERE clause is needed, as op is the only row. The JSON can sit between single quotes
    // because neither path contains one.
    ASSERT_TRUE(journal->execute(fmt::format("UPDATE operations SET file_outcome='{}'",
                                             write_file_outcome({.completed_sources = {"/r/a", "/r/b"}, .success = true}))));
  }
  const auto before = folder.rows("SELECT * FROM operations");
  constexpr std::string_view kDiffers = "The file outcome differs from the native result; recovery evidence was retained.";
  // Paths must match exactly: another letter case, a trailing slash or a missing source makes the
  // outcome differ. So does a flag alone, even when the sources agree.
  const struct {
    FileOutcome outcome;
    std::string text;
  } cases[] = {
      {observed, "ok"},
      {{.completed_sources = {"/r/a", "/r/B"}, .success = true}, std::string(kDiffers)},
      {{.completed_sources = {"/r/a", "/r/b/"}, .success = true}, std::string(kDiffers)},
      {{.completed_sources = {"/r/a", "/r/b"}, .success = true, .user_cancelled = true}, std::string(kDiffers)},
      {{.completed_sources = {"/r/a"}, .success = true}, std::string(kDiffers)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(result_text(confirm_file_outcome(folder.journal(), "op", c.outcome)), c.text) << json::to_text(c.outcome);
  }
  // The full row is compared after all five calls, so neither agreement nor refusal may change it.
  EXPECT_EQ(folder.rows("SELECT * FROM operations"), before);
}

}  // namespace journal_operations_test
}  // namespace tx::portable_metadata
