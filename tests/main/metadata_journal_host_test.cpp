// The metadata journal through the headless host, as the interface drives a
// journaled copy, move and duplicate.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "host_session.h"
#include "platform/sqlite_database.h"
#include "portable_metadata/metadata_store.h"
#include "test_support/subprocess.h"
#include "test_support/temp_dir.h"

namespace tx {
namespace {

// Runs journaled file work through a live host and checks what it left on disk by reading the
// SQLite files with the sqlite3 tool. An operation is prepared first; a file command then names it
// by the same opId, and recording, retiring, backing up and listing build on that entry, so the
// steps of a test depend on their order. The second test kills the host at a prompt and lets a new
// one read the journal. The helper here opens a database read-only and returns one string per
// output line.
std::vector<std::string> tool_rows(const std::filesystem::path& database, std::string_view sql) {
  const auto result = test::run_process("/usr/bin/sqlite3", {"-readonly", "-batch", "-noheader", "-list", "-separator",
                                                             "|", "-nullvalue", "NULL", database.string(), std::string(sql)},
                                        "");
  EXPECT_EQ(result.exit_code, 0) << "the sqlite3 tool (scripts/setup installs it): " << result.err;
  std::vector<std::string> rows;
  std::size_t begin = 0;
  // Columns are joined by | and a null prints as NULL, so an operation without an outcome reads
  // cp|NULL. Empty output gives no rows.
  for (std::size_t end; (end = result.out.find('\n', begin)) != std::string::npos; begin = end + 1) {
    rows.push_back(result.out.substr(begin, end - begin));
  }
  return rows;
}

// One entry of the requests array. keep is true for a copy or duplicate and false for a move;
// labels and tags say which annotations are to travel, and those left out of a move can be retired
// later.
json::Value request(const std::string& root, const std::string& source, const std::string& destination, bool keep,
                    bool labels = true, bool tags = true) {
  return {{"rootPath", root},         {"sourcePath", source},     {"destinationPath", destination},
          {"keepSource", keep},       {"transferLabels", labels}, {"transferTags", tags}};
}

TEST(MetadataJournalHost, JournaledFileCommandsRecordTheirOutcomeBeforeReplying) {
  test::TempDir folder;
  const auto root = (folder.path() / "root").string();
  const auto away = (folder.path() / "away").string();
  std::filesystem::create_directories(root + "/photos");
  std::filesystem::create_directories(away);
  // photo.jpg and Photo.jpg differ only in case, so a path match that ignored case would show up
  // below as a missing Photo.jpg row.
  for (const auto* name : {"/photos/a.jpg", "/photo.jpg", "/Photo.jpg", "/dup.txt", "/copy.txt"}) {
    std::ofstream(root + name) << "x";
  }
  {
    // The store lives only in this block, so it is gone before the host starts to work on the same
    // root.
    auto store = portable_metadata::open_metadata_store(root);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->execute(
        "INSERT INTO item_metadata VALUES ('photos/a.jpg', 'approved', 'T'), ('photo.jpg', 'draft', 'T'),"
        " ('Photo.jpg', 'review', 'T');"
        "INSERT INTO item_tags VALUES ('photos/a.jpg', 'x', 'T'), ('photo.jpg', 'x', 'T'), ('Photo.jpg', 'x', 'T')"));
  }

  test::HostSession session;
  const auto journal = session.host().config_dir() / "metadata-operations.sqlite";
  // Listing before anything was prepared answers an empty array and must not create the journal as
  // a side effect.
  session.send(1, "list_metadata_recovery", json::Value::object());
  EXPECT_EQ(session.reply(1)["ok"], json::Value::array());
  EXPECT_FALSE(std::filesystem::exists(journal));

  // The position in this array is the index that the retire command takes later. Index 0 moves the
  // folder with its tags but not its labels; index 1 moves the file with neither.
  const json::Value moves = {request(root, root + "/photos", away + "/photos", false, false, true),
                             request(root, root + "/photo.jpg", away + "/photo.jpg", false, false, false)};
  session.send(2, "prepare_metadata_operation", {{"operationId", "mv"}, {"requests", moves}});
  session.send(3, "prepare_metadata_operation",
               {{"operationId", "dup"}, {"requests", {request(root, root + "/dup.txt", root + "/dup two.txt", true)}}});
  session.send(4, "prepare_metadata_operation",
               {{"operationId", "cpas"}, {"requests", {request(root, root + "/copy.txt", away + "/other.txt", true)}}});
  // The three prepares are sent without waiting and matched to their answers by id, but all are
  // answered before a file command refers to them.
  for (int id : {2, 3, 4}) EXPECT_EQ(session.reply(id)["ok"], nullptr) << session.reply_line(id);

  session.send(5, "move_items_v2",
               {{"sources", {root + "/photos", root + "/photo.jpg"}}, {"destination", away}, {"opId", "mv"},
                {"metadataReceipt", true}});
  EXPECT_TRUE(session.reply(5)["ok"]["success"]) << session.reply_line(5);
  // The reply has been read by now, so the row must already be there. photo.jpg is recorded before
  // photos, the reverse of the order sent; in byte order the full stop sorts before the s.
  EXPECT_EQ(tool_rows(journal, "SELECT file_outcome FROM operations WHERE id='mv'"),
            std::vector<std::string>{R"({"completedSources":[")" + root + R"(/photo.jpg",")" + root +
                                     R"(/photos"],"success":true,"partialSuccess":false,"userCancelled":false})"});
  session.send(6, "duplicate_item_v2",
               {{"source", root + "/dup.txt"}, {"newName", "dup two.txt"}, {"opId", "dup"}, {"metadataReceipt", true}});
  EXPECT_TRUE(session.reply(6)["ok"]["success"]) << session.reply_line(6);
  EXPECT_EQ(tool_rows(journal, "SELECT file_outcome IS NOT NULL FROM operations WHERE id='dup'"),
            std::vector<std::string>{"1"});
  session.send(7, "copy_item_as_v2",
               {{"source", root + "/copy.txt"}, {"destination", away}, {"newName", "other.txt"}, {"opId", "cpas"},
                {"metadataReceipt", true}});
  EXPECT_TRUE(session.reply(7)["ok"]["success"]) << session.reply_line(7);
  EXPECT_EQ(tool_rows(journal, "SELECT file_outcome IS NOT NULL FROM operations WHERE id='cpas'"),
            std::vector<std::string>{"1"});

  // The interface's outcome agrees in another order and with repeats; another flag does not.
  const auto outcome = [&](json::Value sources, bool cancelled) {
    return json::Value{{"completedSources", std::move(sources)}, {"success", true}, {"partialSuccess", false},
                       {"userCancelled", cancelled}};
  };
  session.send(8, "record_metadata_file_outcome",
               {{"operationId", "mv"},
                {"outcome", outcome({root + "/photos", root + "/photo.jpg", root + "/photos"}, false)}});
  EXPECT_EQ(session.reply(8)["ok"], nullptr) << session.reply_line(8);
  session.send(9, "record_metadata_file_outcome",
               {{"operationId", "mv"}, {"outcome", outcome({root + "/photos", root + "/photo.jpg"}, true)}});
  EXPECT_EQ(session.reply(9)["err"], "The file outcome differs from the native result; recovery evidence was retained.");

  // Retiring keeps the rows of "Photo.jpg", which was not moved.
  session.send(10, "retire_omitted_metadata", {{"operationId", "mv"}, {"index", 1}});
  EXPECT_EQ(session.reply(10)["ok"], nullptr) << session.reply_line(10);
  // Index 0 left out labels only, so the label of photos/a.jpg, below the moved folder, goes and
  // its tag stays. Index 1 left out both, so photo.jpg loses its label and its tag.
  session.send(11, "retire_omitted_metadata", {{"operationId", "mv"}, {"index", 0}});
  EXPECT_EQ(session.reply(11)["ok"], nullptr) << session.reply_line(11);
  const auto store = portable_metadata::metadata_store_path(root);
  EXPECT_EQ(tool_rows(store, "SELECT rel_path FROM item_metadata"), std::vector<std::string>{"Photo.jpg"});
  EXPECT_EQ(tool_rows(store, "SELECT rel_path FROM item_tags ORDER BY rel_path"),
            (std::vector<std::string>{"Photo.jpg", "photos/a.jpg"}));

  session.send(12, "snapshot_metadata_root", {{"operationId", "mv"}, {"rootPath", root}});
  const auto backup = session.reply(12)["ok"].get<std::string>();
  EXPECT_EQ(tool_rows(backup, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  session.send(13, "list_metadata_recovery", json::Value::object());
  const auto listed = session.reply(13)["ok"];
  ASSERT_EQ(listed.size(), 3u) << listed.dump();
  for (const auto& entry : listed) {
    if (entry["id"] != "mv") continue;
    // One list per request, in request order, with the folder expanded to the annotated item below
    // it. The paths are still listed although rows for them have been retired from the store.
    EXPECT_EQ(entry["assignmentPaths"], json::Value::parse(R"([["photos/a.jpg"],["photo.jpg"]])"));
    EXPECT_EQ(entry["rootBackups"], json::Value::array({{{"rootPath", root}, {"backupPath", backup}}}));
  }

  // A viewer window is refused each journal command.
  for (const auto* command : {"prepare_metadata_operation", "snapshot_metadata_root", "record_metadata_file_outcome",
                              "list_metadata_recovery", "retire_omitted_metadata"}) {
    // Written straight to the host so that the call can come from viewer-1. The arguments are
    // empty, yet the answer is the window refusal and not one about missing keys.
    session.host().write(test::host_call(20, command, json::Value::object(), "viewer-1") + "\n");
    EXPECT_EQ(session.reply(20)["err"], std::string("Command ") + command + " not allowed by ACL");
  }
  // A root cut at a NUL never reaches the file system.
  session.send(21, "snapshot_metadata_root", {{"operationId", "mv"}, {"rootPath", root + std::string(1, '\0') + "x"}});
  EXPECT_NE(session.reply(21)["err"].get<std::string>().find("expected a path without NUL characters"), std::string::npos);
}

TEST(MetadataJournalHost, AHostKilledAtACollisionPromptLeavesTheJournalOpenForReview) {
  test::TempDir folder;
  const auto root = (folder.path() / "root").string();
  const auto away = (folder.path() / "away").string();
  std::filesystem::create_directories(away);
  std::filesystem::create_directories(root);
  std::ofstream(root + "/a.txt") << "new";
  std::ofstream(away + "/a.txt") << "old";
  {
    auto store = portable_metadata::open_metadata_store(root);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->execute("INSERT INTO item_metadata VALUES ('a.txt', 'approved', 'T')"));
  }
  // Opening creates the database in away that is checked after the kill. Unlike the source store,
  // this one stays open until the test ends.
  auto destination_store = portable_metadata::open_metadata_store(away);
  ASSERT_TRUE(destination_store);

  test::HostSession session;
  const auto journal = session.host().config_dir() / "metadata-operations.sqlite";
  session.send(1, "prepare_metadata_operation",
               {{"operationId", "cp"}, {"requests", {request(root, root, away + "/root", true)}}});
  EXPECT_EQ(session.reply(1)["ok"], nullptr) << session.reply_line(1);
  session.send(2, "snapshot_metadata_root", {{"operationId", "cp"}, {"rootPath", root}});
  const auto backup = session.reply(2)["ok"].get<std::string>();
  session.send(3, "copy_items_v2",
               {{"sources", {root + "/a.txt"}}, {"destination", away}, {"opId", "cp"}, {"metadataReceipt", true}});
  // The clash over a.txt makes the copy stop and ask. Waiting for that event pins the kill to a
  // moment when the copy has begun but has no outcome yet.
  session.event("op-prompt");
  session.host().send_signal(SIGKILL);
  EXPECT_TRUE(session.host().wait_for_exit(std::chrono::seconds(10)));

  EXPECT_EQ(tool_rows(journal, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  // A null outcome marks an operation that was prepared but whose file command never recorded its
  // end.
  EXPECT_EQ(tool_rows(journal, "SELECT id, file_outcome FROM operations"), std::vector<std::string>{"cp|NULL"});
  EXPECT_EQ(tool_rows(portable_metadata::metadata_store_path(root), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(tool_rows(portable_metadata::metadata_store_path(away), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(tool_rows(backup, "SELECT rel_path, label_id FROM item_metadata"), std::vector<std::string>{"a.txt|approved"});

  test::HostSession after;
  std::filesystem::create_directories(after.host().config_dir());
  // The new host has its own config folder, so the journal is copied in before the first command
  // makes the host look for it.
  std::filesystem::copy(session.host().config_dir(), after.host().config_dir(), std::filesystem::copy_options::recursive |
                                                                               std::filesystem::copy_options::overwrite_existing);
  after.send(1, "list_metadata_recovery", json::Value::object());
  const auto listed = after.reply(1)["ok"];
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["fileOutcome"], nullptr);
  EXPECT_EQ(listed[0]["assignmentPaths"], json::Value::parse(R"([["a.txt"]])"));
}

}  // namespace
}  // namespace tx
