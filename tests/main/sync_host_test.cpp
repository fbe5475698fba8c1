// A folder comparison through the headless host as the page drives it: the
// start, its progress events to every window, pages per order and filter,
// actions and their figures, cancel and close, and the work database in the
// private temporary folder only while the session is open.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "host_session.h"
#include "json/json.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx {
namespace {

namespace fsys = std::filesystem;

// The work databases the host keeps under the temporary folder it was given.
std::vector<std::string> work_files(const fsys::path& temp) {
  // The error code replaces exceptions: a folder that cannot be opened gives the end iterator at
  // once, and so an empty list.
  std::vector<std::string> found;
  std::error_code ignored;
  for (auto it = fsys::recursive_directory_iterator(temp, ignored); it != fsys::recursive_directory_iterator();
       it.increment(ignored)) {
    // The marker may stand anywhere in the path, so a database is found by the name of a folder
    // above it as well. Only the file name is returned, which the caller compares with the session
    // id.
    if (it->path().string().find("tarvex-sync-sessions") != std::string::npos && it->is_regular_file(ignored)) {
      found.push_back(it->path().filename().string());
    }
  }
  return found;
}

// The session id from the first reply and generation 1 go into the session calls that follow, and
// each step relies on the marks left by the one before. The sequence runs from compare through
// paging and marking to cancel and close.
TEST(SyncThroughTheHost, ComparesPagesMarksAndClosesASession) {
  test::TempDir folder;
  const auto left = folder.path() / "left";
  const auto right = folder.path() / "right";
  const auto temp = folder.path() / "tmp";
  fsys::create_directories(temp);
  fsys::create_directories(left);
  fsys::create_directories(right);
  ::chmod(temp.c_str(), 0700);
  // The sizes 3, 5 and 1 all differ, which gives the size order below one possible outcome for the
  // files.
  test::write_file(left / "same.txt", "abc");
  test::write_file(left / "only-left.bin", "12345");
  test::write_file(right / "only-right.bin", "1");
  fsys::create_directories(left / "dir");
  fsys::create_directories(right / "dir");
  fsys::copy_file(left / "same.txt", right / "same.txt");
  // A copy gets its own modification time. The comparison runs with ignoreDate false, so the times
  // are made the same for same.txt to count as equal.
  fsys::last_write_time(right / "same.txt", fsys::last_write_time(left / "same.txt"));

  // TMPDIR moves the host's temporary files under this test's folder, where work_files looks for
  // them.
  test::HostSession host({"env", "TMPDIR=" + temp.string()});
  const json::Value start = {{"request", {{"leftRoot", left.string()}, {"rightRoot", right.string()}, {"pattern", ""},
                                          {"subdirs", true}, {"ignoreDate", false}}}};
  // Written directly to the process, since send() takes no window; the newline that ends the call
  // has to be added by hand.
  host.host().write(test::host_call(90, "start_sync_compare", start, "viewer-1") + "\n");
  EXPECT_EQ(host.reply(90)["err"], "Command start_sync_compare not allowed by ACL");

  host.send(1, "start_sync_compare", start);
  const json::Value key = host.reply(1)["ok"];
  ASSERT_TRUE(key.is_object()) << key.dump();
  const std::string id = key["sessionId"].get<std::string>();
  std::string last;
  // The number of progress events is not fixed, so they are read until the phase is complete. A
  // failed phase ends the test at once instead of leaving it to wait for an event that will not
  // come.
  for (;;) {
    last = host.event("sync-session-progress");
    if (last.find(R"("phase":"complete")") != std::string::npos) break;
    ASSERT_EQ(last.find(R"("phase":"failed")"), std::string::npos) << last;
  }
  EXPECT_TRUE(host.seen(R"({"event":"sync-session-progress","target":null,)"));
  // Each side counts 3 entries because folders count too: dir, same.txt and one file of its own.
  EXPECT_EQ(last, R"({"sessionId":")" + id + R"(","generation":1,"status":{"phase":"complete","scannedLeft":3,)"
                  R"("scannedRight":3,"complete":true,"cancelled":false,"error":null}})");
  const auto open_files = work_files(temp);
  // While the session is open its database exists, named after the session id.
  EXPECT_NE(std::find(open_files.begin(), open_files.end(), id + ".sqlite"), open_files.end());

  // Every kind of row is switched on and the limit of 50 is far above the four rows, so only the
  // order and the marked filter can change what comes back.
  const auto page = [&](int call, std::string sort, bool marked) {
    host.send(call, "get_sync_page",
              {{"request", {{"sessionId", id}, {"generation", 1}, {"offset", 0}, {"limit", 50}, {"sortMode", sort},
                            {"showEqual", true}, {"showDifferent", true}, {"showUniqueLeft", true},
                            {"showUniqueRight", true}, {"showConflict", true}, {"showSpecial", true},
                            {"showMarked", marked}}}});
    std::vector<std::string> ids;
    // The reply is held in a variable so that its rows stay alive during the loop.
    const json::Value reply = host.reply(call)["ok"];
    for (const auto& row : reply["rows"]) ids.push_back(row["id"].get<std::string>());
    return ids;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(page(2, "", false), (Ids{"dir", "only-left.bin", "only-right.bin", "same.txt"}));
  // By size the files come largest first: 5, 3, then 1 byte. By type the two .bin files come
  // before the .txt file. The folder leads in both orders.
  EXPECT_EQ(page(3, "size", false), (Ids{"dir", "only-left.bin", "same.txt", "only-right.bin"}));
  EXPECT_EQ(page(4, "type", false), (Ids{"dir", "only-left.bin", "only-right.bin", "same.txt"}));

  host.send(5, "set_sync_actions", {{"request", {{"sessionId", id}, {"generation", 1}, {"ids", {"only-right.bin"}},
                                                  {"action", "delete-right"}}}});
  EXPECT_EQ(host.reply(5)["ok"]["marked"], 1);
  // The count is 1 again and not 2: marked is the total for the session, and the preset replaces
  // the earlier delete mark instead of adding to it.
  host.send(6, "set_sync_action_preset", {{"request", {{"sessionId", id}, {"generation", 1}, {"preset", "left-to-right"}}}});
  EXPECT_EQ(host.reply(6)["ok"]["marked"], 1);
  // The offsets are given backwards, as a selection dragged upwards would be, and 3 to 0 still
  // covers all four rows in path order. A copy to the right can mark only the rows with a file on
  // the left, so dir and only-right.bin stay unmarked.
  host.send(7, "set_sync_action_range",
            {{"request", {{"sessionId", id}, {"generation", 1}, {"startOffset", 3}, {"endOffset", 0},
                          {"action", "copy-left-to-right"}, {"sortMode", "path"}, {"showEqual", true},
                          {"showDifferent", true}, {"showUniqueLeft", true}, {"showUniqueRight", true},
                          {"showConflict", true}, {"showSpecial", true}, {"showMarked", false}}}});
  EXPECT_EQ(host.reply(7)["ok"]["marked"], 2);  // only-left.bin and same.txt
  EXPECT_EQ(page(8, "", true), (Ids{"only-left.bin", "same.txt"}));
  host.send(9, "get_sync_action_stats", {{"request", {{"sessionId", id}, {"generation", 1}}}});
  // The two marked files have 5 and 3 bytes, hence size 8. The zero count for deleteRight confirms
  // that the first mark is gone.
  EXPECT_EQ(host.reply_line(9), R"({"id":9,"ok":{"copyLeftToRight":{"count":2,"size":8},"copyRightToLeft":)"
                                R"({"count":0,"size":0},"deleteLeft":{"count":0,"size":0},"deleteRight":)"
                                R"({"count":0,"size":0},"deleteBoth":{"count":0,"size":0}}})");

  // The comparison has already finished, yet a cancel is still accepted and from then on the
  // session refuses to give its figures.
  host.send(10, "cancel_sync_compare", {{"request", {{"sessionId", id}, {"generation", 1}}}});
  EXPECT_EQ(host.reply(10)["ok"], nullptr);
  host.send(11, "get_sync_action_stats", {{"request", {{"sessionId", id}, {"generation", 1}}}});
  EXPECT_EQ(host.reply(11)["err"], "Sync session was cancelled");
  // The request is sent here as an array, with the session id and the generation by position
  // instead of by name. A cancelled session can still be closed.
  host.send(12, "close_sync_session", {{"request", {id, 1}}});
  EXPECT_EQ(host.reply(12)["ok"], nullptr);
  // The session is closed by now, but the error names the missing field: the arguments are read
  // before the session is looked up.
  host.send(13, "get_sync_page", {{"request", {{"sessionId", id}}}});
  EXPECT_NE(host.reply(13)["err"].get<std::string>().find("missing field `generation`"), std::string::npos);
  host.send(14, "close_sync_session", {{"request", {id, 1}}});
  EXPECT_EQ(host.reply(14)["err"], "Sync session is no longer available");
  // Closing removes the database, so nothing is left under the temporary folder.
  EXPECT_TRUE(work_files(temp).empty());
}

// A synchronisation through the host: refused in a viewer window, held at
// its overwrite question and cancelled there, then retried to its end with
// the operation's events, and its listings.
TEST(SyncThroughTheHost, ExecutesCancelsAndRetriesASynchronisation) {
  test::TempDir folder;
  const auto left = folder.path() / "left";
  const auto right = folder.path() / "right";
  const auto temp = folder.path() / "tmp";
  const auto data = folder.path() / "data";
  for (const auto& made : {left, right, temp, data}) fsys::create_directories(made);
  ::chmod(temp.c_str(), 0700);
  // One file for each outcome: a.txt is copied without a question, b.txt exists on both sides and
  // needs one, and stale.txt is on the right only and gets deleted.
  test::write_file(left / "a.txt", "only left");
  test::write_file(left / "b.txt", "newer and longer");
  test::write_file(right / "b.txt", "older");
  test::write_file(right / "stale.txt", "to the Trash");

  // XDG_DATA_HOME is where the desktop's trash folder belongs, so it is set to keep the deleted
  // file away from the real trash of whoever runs the test.
  test::HostSession host({"env", "TMPDIR=" + temp.string(), "XDG_DATA_HOME=" + data.string()});
  host.send(1, "start_sync_compare",
            {{"request", {{"leftRoot", left.string()}, {"rightRoot", right.string()}, {"pattern", ""},
                          {"subdirs", true}, {"ignoreDate", false}}}});
  const std::string id = host.reply(1)["ok"]["sessionId"].get<std::string>();
  // The loop needs no body: its condition reads one progress event after another until the
  // comparison is complete, and only then are rows marked.
  while (host.event("sync-session-progress").find(R"("phase":"complete")") == std::string::npos) {
  }
  // The preset marks a.txt and b.txt but leaves the file found only on the right alone, so its
  // deletion is marked separately and brings the total to 3.
  host.send(2, "set_sync_action_preset", {{"request", {{"sessionId", id}, {"generation", 1}, {"preset", "left-to-right"}}}});
  EXPECT_EQ(host.reply(2)["ok"]["marked"], 2);
  host.send(3, "set_sync_actions", {{"request", {{"sessionId", id}, {"generation", 1}, {"ids", {"stale.txt"}},
                                                  {"action", "delete-right"}}}});
  EXPECT_EQ(host.reply(3)["ok"]["marked"], 3);
  const json::Value all = {"copy-left-to-right", "delete-right"};
  // With a limit of 2 the batch ends at b.txt, which becomes the cursor for the next one, while
  // total still counts all 3 marked rows.
  host.send(4, "get_sync_execution_batch",
            {{"request", {{"sessionId", id}, {"generation", 1}, {"limit", 2}, {"includeActions", all}}}});
  const json::Value batch = host.reply(4)["ok"];
  EXPECT_EQ(batch["total"], 3);
  EXPECT_EQ(batch["nextCursor"], "b.txt");

  // Both runs use the same session and actions and differ in operation id and retry flag.
  // confirmOverwrites is what makes the host stop and ask about b.txt.
  const auto execute = [&](std::string op, bool retry) {
    return json::Value{{"request", {{"sessionId", id}, {"generation", 1}, {"opId", op}, {"includeActions", all},
                                    {"confirmOverwrites", true}, {"retryIncompleteOnly", retry}}}};
  };
  host.host().write(test::host_call(90, "execute_sync_session", execute("sync-1", false), "viewer-1") + "\n");
  EXPECT_EQ(host.reply(90)["err"], "Command execute_sync_session not allowed by ACL");

  // Held at the question about b.txt, then cancelled.
  host.send(5, "execute_sync_session", execute("sync-1", false));
  // The reply to call 5 cannot be awaited yet: it comes when the run ends, and the run is about to
  // stop at the question.
  EXPECT_NE(host.event("op-start").find(R"("operation":"sync")"), std::string::npos);
  // Waiting for the question fixes the point of the cancel: a.txt is done by then and stale.txt
  // has not been reached, so the figures below are exact.
  host.event("op-prompt");
  host.send(6, "cancel_operation", {{"opId", "sync-1"}});
  host.reply(6);
  // The three rows split into a.txt completed, b.txt cancelled and stale.txt not attempted: 1 + 1
  // + 1 = 3. A cancel by the user is an ok reply with figures, not an error.
  EXPECT_EQ(host.reply_line(5),
            R"({"id":5,"ok":{"total":3,"completed":1,"skipped":0,"failed":0,"cancelled":1,"notAttempted":1,)"
            R"("copied":1,"deleted":0,"userCancelled":true}})");
  EXPECT_NE(host.event("op-complete").find(R"("user_cancelled":true)"), std::string::npos);
  EXPECT_TRUE(fsys::exists(right / "stale.txt"));

  // The retry runs what did not complete; the question is answered this time.
  host.send(7, "execute_sync_session", execute("sync-2", true));
  // files_total is 2 because the retry leaves out a.txt, which the first run completed.
  EXPECT_NE(host.event("op-start").find(R"("op_id":"sync-2","operation":"sync","files_total":2)"), std::string::npos);
  host.event("op-prompt");
  // The answer must carry the id of the retry, as sync-1 has already ended.
  host.send(8, "respond_operation_prompt", {{"opId", "sync-2"}, {"choice", "replace_all"}});
  host.reply(8);
  // The figures cover the session and not just this run: the copy of a.txt from sync-1 is
  // included, giving 2 copied and 1 deleted out of 3.
  EXPECT_EQ(host.reply_line(7),
            R"({"id":7,"ok":{"total":3,"completed":3,"skipped":0,"failed":0,"cancelled":0,"notAttempted":0,)"
            R"("copied":2,"deleted":1,"userCancelled":false}})");
  EXPECT_NE(host.event("op-progress").find(R"("operation":"sync")"), std::string::npos);
  // The engines report their own phases first.
  while (host.event("op-phase").find(R"("op_id":"sync-2","operation":"sync","phase":"finalizing")") ==
         std::string::npos) {
  }
  const std::string complete = host.event("op-complete");
  EXPECT_NE(complete.find(R"("op_id":"sync-2","operation":"sync","success":true)"), std::string::npos) << complete;
  // The disk is checked as well as the counts: the right side now holds the left text, and the
  // stale file has left its folder.
  EXPECT_EQ(test::read_file(right / "b.txt"), "newer and longer");
  EXPECT_FALSE(fsys::exists(right / "stale.txt"));

  // With incompleteOnly set, the list has to be empty once every row has completed.
  host.send(9, "get_sync_execution_results",
            {{"request", {{"sessionId", id}, {"generation", 1}, {"offset", 0}, {"limit", 10}, {"incompleteOnly", true}}}});
  EXPECT_EQ(host.reply_line(9), R"({"id":9,"ok":{"total":0,"rows":[]}})");
}

}  // namespace
}  // namespace tx
