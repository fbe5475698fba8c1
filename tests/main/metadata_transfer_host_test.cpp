// Labels and tags following copied, moved and renamed items through the
// headless host: remaps within and between roots, a preview whose clash the
// user approves, the refusals, and recovery after the host was killed.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <regex>

#include "host_session.h"
#include "portable_metadata/metadata_store.h"
#include "test_support/subprocess.h"
#include "test_support/temp_dir.h"

namespace tx {
namespace {

// Carries labels and tags from one managed root to another through the host's remap, inspect and
// recover commands, then reads the databases with the sqlite3 tool. Stores are filled directly
// before the host starts. The first test runs in one session, where remaps change the rows that
// later steps count on. The second kills the host during a copy and lets a new host recover the
// metadata from the journal, twice, to show that a repeat adds nothing. A label that crosses roots
// gets a new id starting with tx-import-, while the tag here keeps its id.
std::vector<std::string> store_rows(const std::string& root, std::string_view sql) {
  const auto result =
      test::run_process("/usr/bin/sqlite3", {"-readonly", "-batch", "-noheader", "-list", "-separator", "|", "-nullvalue",
                                             "NULL", portable_metadata::metadata_store_path(root), std::string(sql)},
                        "");
  EXPECT_EQ(result.exit_code, 0) << "the sqlite3 tool (scripts/setup installs it): " << result.err;
  std::vector<std::string> rows;
  std::size_t begin = 0;
  // Only text ended by a newline becomes a row, so a query that finds nothing gives an empty
  // vector. Tests that index the result assert its size first.
  for (std::size_t end; (end = result.out.find('\n', begin)) != std::string::npos; begin = end + 1) {
    rows.push_back(result.out.substr(begin, end - begin));
  }
  return rows;
}

// Creates the database of a root and fills it. The store is gone when this returns, before a host
// opens the same root. The return type has to be void because the ASSERT macros leave with a bare
// return.
void make_store(const std::string& root, std::string_view sql) {
  auto store = portable_metadata::open_metadata_store(root);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->execute(sql));
}

// The label's id in its old root stays readable at the end, after 64 hex digits, so a test can
// tell which label arrived without knowing the digits.
const std::regex kImportedApproved("tx-import-[0-9a-f]{64}-approved");

TEST(MetadataTransferHost, RemapsPreviewsAndRefusals) {
  test::TempDir folder;
  const auto one = (folder.path() / "one").string();
  const auto two = (folder.path() / "two").string();
  const auto bare = (folder.path() / "bare").string();
  // This folder exists but has no metadata database, which the refusals below depend on.
  std::filesystem::create_directories(bare);
  make_store(one,
             "INSERT INTO item_metadata VALUES ('a.txt', 'approved', 'T1'), ('f/x.txt', 'draft', 'T2');"
             "INSERT INTO tags VALUES ('t', 'Trip', 'trip', '#t');"
             "INSERT INTO item_tags VALUES ('a.txt', 't', 'T3')");
  // Both roots label an item a.txt, approved in one and review in the other, which sets up the
  // clash for the preview.
  make_store(two, "INSERT INTO item_metadata VALUES ('a.txt', 'review', 'TD')");

  test::HostSession session;
  // The source root is fixed to one. extra defaults to a null value, which is not an object, so
  // nothing is merged; an object adds its keys to the arguments or replaces them. The reply is
  // awaited before returning, so a store read that follows sees the finished remap.
  const auto remap = [&](int id, const std::string& from, const std::string& to, bool keep, json::Value extra = {}) {
    json::Value args = {{"rootPath", one}, {"oldItemPath", from}, {"newItemPath", to}, {"keepSource", keep}};
    if (extra.is_object()) args.update(extra);
    session.send(id, "remap_item_metadata", args);
    return session.reply(id);
  };
  // A rename within the root, then a copy of the renamed item into the other root.
  EXPECT_EQ(remap(1, one + "/f", one + "/g", false, {{"destinationRootPath", one}})["ok"], 0);
  EXPECT_EQ(store_rows(one, "SELECT rel_path FROM item_metadata ORDER BY 1"),
            (std::vector<std::string>{"a.txt", "g/x.txt"}));
  EXPECT_EQ(remap(2, one + "/g/x.txt", two + "/x.txt", true, {{"destinationRootPath", two}})["ok"], 0);
  // keepSource was true, so the copied item keeps its row in the source root as well.
  EXPECT_EQ(store_rows(one, "SELECT COUNT(*) FROM item_metadata WHERE rel_path='g/x.txt'"), std::vector<std::string>{"1"});
  const auto copied = store_rows(two, "SELECT label_id FROM item_metadata WHERE rel_path='x.txt'");
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_TRUE(copied[0].starts_with("tx-import-") && copied[0].ends_with("-draft")) << copied[0];

  // The preview names the clash; the user approves it and the move takes the incoming label.
  session.send(3, "inspect_metadata_transfer",
               {{"rootPath", one}, {"itemPaths", {one + "/a.txt"}}, {"destinationRootPath", two},
                {"mappings", {{{"source", one + "/a.txt"}, {"destination", two + "/a.txt"}}}}});
  const auto preview = session.reply(3)["ok"];
  // Only a.txt was asked about: it has one label on each side, which makes one conflict, and one
  // tag, which makes taggedItems 1. The conflict gives display names such as Approved, not the
  // stored ids.
  ASSERT_EQ(preview["labelConflicts"].size(), 1u) << preview.dump();
  EXPECT_EQ(preview["taggedItems"], 1);
  EXPECT_EQ(preview["workflowNames"], json::Value::array({"General"}));
  const auto approval = preview["labelConflicts"][0];
  EXPECT_EQ(approval["incomingLabel"], "Approved");
  EXPECT_EQ(approval["destinationLabel"], "Review");
  // The entry goes back as the preview gave it; any other unknown key is refused.
  auto stray = approval;
  // stray is a copy, so the entry that is sent back later stays exactly as the preview gave it.
  stray["note"] = "x";
  const auto refused = remap(5, one + "/a.txt", two + "/a.txt", false,
                             {{"destinationRootPath", two}, {"approvedConflicts", {stray}}});
  EXPECT_NE(refused.value("err", "").find("unknown field `note`"), std::string::npos) << refused.dump();
  // Repeats the refused call with the untouched entry. It can only work if the refusal left the
  // row of a.txt in place. Ids merely pair replies with calls, so 4 may follow 5.
  const auto moved = remap(4, one + "/a.txt", two + "/a.txt", false,
                           {{"destinationRootPath", two}, {"labelConflictPolicy", "use_incoming"},
                            {"approvedConflicts", {approval}}});
  EXPECT_EQ(moved["ok"], 0) << moved.dump();
  const auto settled = store_rows(two, "SELECT label_id FROM item_metadata WHERE rel_path='a.txt'");
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_TRUE(std::regex_match(settled[0], kImportedApproved)) << settled[0];
  // Settling the one clash leaves two history rows that share a single saved catalog, hence 2|1.
  EXPECT_EQ(store_rows(two, "SELECT COUNT(*), COUNT(DISTINCT saved_catalog) FROM label_conflict_history"),
            std::vector<std::string>{"2|1"});
  EXPECT_EQ(store_rows(two, "SELECT rel_path, tag_id FROM item_tags"), std::vector<std::string>{"a.txt|t"});
  EXPECT_EQ(store_rows(one, "SELECT COUNT(*) FROM item_metadata WHERE rel_path='a.txt'"), std::vector<std::string>{"0"});

  // One call and the error it must give. An empty text means that the call succeeds and answers 0.
  struct Refusal {
    std::string command;
    json::Value args;
    std::string text;
  };
  // The first entry moves neither labels nor tags, so it answers 0 even though x, y and z are not
  // absolute paths. The three recover entries show the order of the checks: reviewed false is
  // refused first, then an empty selection, and only then is the unknown operation looked up.
  const Refusal refusals[] = {
      {"remap_item_metadata",
       {{"rootPath", "x"}, {"oldItemPath", "y"}, {"newItemPath", "z"}, {"keepSource", true},
        {"transferLabels", false}, {"transferTags", false}},
       ""},
      {"remap_item_metadata", {{"rootPath", one}, {"oldItemPath", one + "/g"}, {"newItemPath", bare + "/g"},
                               {"keepSource", false}},
       "Destination is not managed; source annotations were retained"},
      {"remap_item_metadata", {{"rootPath", one}, {"oldItemPath", two + "/g"}, {"newItemPath", one + "/h"},
                               {"keepSource", false}},
       "Metadata path is outside its managed root"},
      {"remap_item_metadata", {{"rootPath", bare}, {"oldItemPath", bare + "/g"}, {"newItemPath", bare + "/h"},
                               {"keepSource", false}},
       "Source metadata database is unavailable; annotations were not removed"},
      {"remap_item_metadata", {{"rootPath", one}, {"oldItemPath", one + "/g"}, {"newItemPath", bare + "/g"},
                               {"keepSource", false}, {"destinationRootPath", bare}},
       "Destination metadata database is unavailable"},
      {"remap_item_metadata", {{"rootPath", one}, {"oldItemPath", one + "/g"}, {"newItemPath", one + "/h"}},
       "invalid args `keepSource` for command `remap_item_metadata`: command remap_item_metadata missing required key "
       "keepSource"},
      {"inspect_metadata_transfer", {{"rootPath", bare}, {"itemPaths", json::Value::array()}},
       "Metadata database is unavailable."},
      {"inspect_metadata_transfer",
       {{"rootPath", one}, {"itemPaths", json::Value::array()}, {"destinationRootPath", bare}},
       "Metadata database is unavailable."},
      {"recover_metadata_operation",
       {{"operationId", "none"}, {"index", 0}, {"destinationRootPath", two}, {"reviewed", false},
        {"transferLabels", true}, {"transferTags", true}},
       "Review the file and confirm metadata recovery first."},
      {"recover_metadata_operation",
       {{"operationId", "none"}, {"index", 0}, {"destinationRootPath", two}, {"reviewed", true},
        {"transferLabels", false}, {"transferTags", false}},
       "Select metadata to recover."},
      {"recover_metadata_operation",
       {{"operationId", "none"}, {"index", 0}, {"destinationRootPath", two}, {"reviewed", true},
        {"transferLabels", true}, {"transferTags", true}},
       "Metadata recovery receipt is unavailable."},
  };
  // Ids run from 11 to 21 here, clear of the 1 to 5 used above and the 40 used below.
  int id = 10;
  for (const auto& refusal : refusals) {
    session.send(++id, refusal.command, refusal.args);
    const auto reply = session.reply(id);
    if (refusal.text.empty()) {
      EXPECT_EQ(reply["ok"], 0) << reply.dump();
    } else {
      EXPECT_EQ(reply["err"], refusal.text) << refusal.command;
    }
  }
  // None of the refused calls may create a database in bare or take away the row of g/x.txt, which
  // several of them tried to move.
  EXPECT_FALSE(std::filesystem::exists(portable_metadata::metadata_store_path(bare)));
  EXPECT_EQ(store_rows(one, "SELECT COUNT(*) FROM item_metadata WHERE rel_path='g/x.txt'"), std::vector<std::string>{"1"});

  for (const auto* command : {"remap_item_metadata", "inspect_metadata_transfer", "recover_metadata_operation"}) {
    session.host().write(test::host_call(40, command, json::Value::object(), "viewer-1") + "\n");
    EXPECT_EQ(session.reply(40)["err"], std::string("Command ") + command + " not allowed by ACL");
  }
}

TEST(MetadataTransferHost, AfterAKilledCopyBetweenRootsRecoveryCarriesEverythingOnce) {
  test::TempDir folder;
  const auto root = (folder.path() / "root").string();
  const auto away = (folder.path() / "away").string();
  std::filesystem::create_directories(root + "/docs");
  std::filesystem::create_directories(away + "/docs");
  std::ofstream(root + "/docs/a.txt") << "new";
  std::ofstream(away + "/docs/a.txt") << "old";
  // docs/a.txt has a label, a tag and a second label still waiting as a conflict, and the folder
  // docs has a label of its own, so recovery has each kind of row to carry.
  make_store(root,
             "INSERT INTO tags VALUES ('t', 'Trip', 'trip', '#t');"
             "INSERT INTO item_metadata VALUES ('docs', 'draft', 'T0'), ('docs/a.txt', 'approved', 'T1');"
             "INSERT INTO item_tags VALUES ('docs/a.txt', 't', 'T2');"
             "INSERT INTO label_conflicts VALUES ('docs/a.txt', 'review', 'T3')");
  // The statement changes nothing; the call is made so that away has an empty database to recover
  // into.
  make_store(away, "SELECT 1");
  // The three tables have three columns each, which lets their rows be joined into one list.
  // Sorting it makes the lists from before and after comparable.
  const auto source_rows = [&] {
    return store_rows(root, "SELECT * FROM item_metadata UNION ALL SELECT * FROM item_tags UNION ALL "
                            "SELECT * FROM label_conflicts ORDER BY 1, 2");
  };
  const auto source_before = source_rows();

  test::HostSession session;
  session.send(1, "prepare_metadata_operation",
               {{"operationId", "cp"},
                {"requests",
                 {{{"rootPath", root}, {"sourcePath", root + "/docs"}, {"destinationPath", away + "/docs"},
                   {"keepSource", true}, {"transferLabels", true}, {"transferTags", true}}}}});
  EXPECT_EQ(session.reply(1)["ok"], nullptr) << session.reply_line(1);
  session.send(2, "copy_items_v2",
               {{"sources", {root + "/docs"}}, {"destination", away}, {"opId", "cp"}, {"metadataReceipt", true}});
  // docs/a.txt exists on both sides, so the copy stops to ask, and the kill lands before it is
  // finished.
  session.event("op-prompt");
  session.host().send_signal(SIGKILL);
  EXPECT_TRUE(session.host().wait_for_exit(std::chrono::seconds(10)));

  // The user completes the copy, then reviews and recovers in a new run.
  std::filesystem::copy_file(root + "/docs/a.txt", away + "/docs/a.txt",
                             std::filesystem::copy_options::overwrite_existing);
  test::HostSession after;
  std::filesystem::create_directories(after.host().config_dir());
  // The journal has to be in the new host's own config folder before the first recover call looks
  // for the operation.
  std::filesystem::copy(session.host().config_dir(), after.host().config_dir(),
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  const json::Value recover = {{"operationId", "cp"},   {"index", 0},          {"destinationRootPath", away},
                               {"reviewed", true},      {"transferLabels", true}, {"transferTags", true}};
  // The leading letter names the table a row came from and sorts first, so conflicts come before
  // labels and labels before tags. The indexes below rely on this.
  const auto everything = "SELECT 'm', rel_path, label_id FROM item_metadata UNION ALL SELECT 't', rel_path, tag_id "
                          "FROM item_tags UNION ALL SELECT 'c', rel_path, label_id FROM label_conflicts ORDER BY 1, 2, 3";
  std::vector<std::string> first;
  // The same recovery runs twice and answers 1 each time. Rows are kept after the first round only
  // and compared with the store after the second.
  for (int round = 1; round <= 2; ++round) {
    after.send(round, "recover_metadata_operation", recover);
    EXPECT_EQ(after.reply(round)["ok"], 1) << after.reply_line(round);
    if (round == 1) first = store_rows(away, everything);
  }
  // Four source rows become five. The label, the folder's label and the tag give one row each, but
  // the conflict table now holds both candidates for docs/a.txt, approved and review, where the
  // source listed only review.
  ASSERT_EQ(first.size(), 5u) << testing::PrintToString(first);
  EXPECT_TRUE(std::regex_match(first[0], std::regex("c\\|docs/a\\.txt\\|tx-import-[0-9a-f]{64}-approved")));
  EXPECT_TRUE(std::regex_match(first[1], std::regex("c\\|docs/a\\.txt\\|tx-import-[0-9a-f]{64}-review")));
  EXPECT_TRUE(std::regex_match(first[2], std::regex("m\\|docs\\|tx-import-[0-9a-f]{64}-draft")));
  EXPECT_TRUE(std::regex_match(first[3], std::regex("m\\|docs/a\\.txt\\|tx-import-[0-9a-f]{64}-approved")));
  EXPECT_EQ(first[4], "t|docs/a.txt|t");
  EXPECT_EQ(store_rows(away, everything), first);
  // The request kept its source, so recovery must leave the rows of the source root as they were.
  EXPECT_EQ(source_rows(), source_before);
}

}  // namespace
}  // namespace tx
