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
  std::vector<std::string> found;
  std::error_code ignored;
  for (auto it = fsys::recursive_directory_iterator(temp, ignored); it != fsys::recursive_directory_iterator();
       it.increment(ignored)) {
    if (it->path().string().find("tarvex-sync-sessions") != std::string::npos && it->is_regular_file(ignored)) {
      found.push_back(it->path().filename().string());
    }
  }
  return found;
}

TEST(SyncThroughTheHost, ComparesPagesMarksAndClosesASession) {
  test::TempDir folder;
  const auto left = folder.path() / "left";
  const auto right = folder.path() / "right";
  const auto temp = folder.path() / "tmp";
  fsys::create_directories(temp);
  fsys::create_directories(left);
  fsys::create_directories(right);
  ::chmod(temp.c_str(), 0700);
  test::write_file(left / "same.txt", "abc");
  test::write_file(left / "only-left.bin", "12345");
  test::write_file(right / "only-right.bin", "1");
  fsys::create_directories(left / "dir");
  fsys::create_directories(right / "dir");
  fsys::copy_file(left / "same.txt", right / "same.txt");
  fsys::last_write_time(right / "same.txt", fsys::last_write_time(left / "same.txt"));

  test::HostSession host({"env", "TMPDIR=" + temp.string()});
  const json::Value start = {{"request", {{"leftRoot", left.string()}, {"rightRoot", right.string()}, {"pattern", ""},
                                          {"subdirs", true}, {"ignoreDate", false}}}};
  host.host().write(test::host_call(90, "start_sync_compare", start, "viewer-1") + "\n");
  EXPECT_EQ(host.reply(90)["err"], "Command start_sync_compare not allowed by ACL");

  host.send(1, "start_sync_compare", start);
  const json::Value key = host.reply(1)["ok"];
  ASSERT_TRUE(key.is_object()) << key.dump();
  const std::string id = key["sessionId"].get<std::string>();
  std::string last;
  for (;;) {
    last = host.event("sync-session-progress");
    if (last.find(R"("phase":"complete")") != std::string::npos) break;
    ASSERT_EQ(last.find(R"("phase":"failed")"), std::string::npos) << last;
  }
  EXPECT_TRUE(host.seen(R"({"event":"sync-session-progress","target":null,)"));
  EXPECT_EQ(last, R"({"sessionId":")" + id + R"(","generation":1,"status":{"phase":"complete","scannedLeft":3,)"
                  R"("scannedRight":3,"complete":true,"cancelled":false,"error":null}})");
  const auto open_files = work_files(temp);
  EXPECT_NE(std::find(open_files.begin(), open_files.end(), id + ".sqlite"), open_files.end());

  const auto page = [&](int call, std::string sort, bool marked) {
    host.send(call, "get_sync_page",
              {{"request", {{"sessionId", id}, {"generation", 1}, {"offset", 0}, {"limit", 50}, {"sortMode", sort},
                            {"showEqual", true}, {"showDifferent", true}, {"showUniqueLeft", true},
                            {"showUniqueRight", true}, {"showConflict", true}, {"showSpecial", true},
                            {"showMarked", marked}}}});
    std::vector<std::string> ids;
    const json::Value reply = host.reply(call)["ok"];
    for (const auto& row : reply["rows"]) ids.push_back(row["id"].get<std::string>());
    return ids;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(page(2, "", false), (Ids{"dir", "only-left.bin", "only-right.bin", "same.txt"}));
  EXPECT_EQ(page(3, "size", false), (Ids{"dir", "only-left.bin", "same.txt", "only-right.bin"}));
  EXPECT_EQ(page(4, "type", false), (Ids{"dir", "only-left.bin", "only-right.bin", "same.txt"}));

  host.send(5, "set_sync_actions", {{"request", {{"sessionId", id}, {"generation", 1}, {"ids", {"only-right.bin"}},
                                                  {"action", "delete-right"}}}});
  EXPECT_EQ(host.reply(5)["ok"]["marked"], 1);
  host.send(6, "set_sync_action_preset", {{"request", {{"sessionId", id}, {"generation", 1}, {"preset", "left-to-right"}}}});
  EXPECT_EQ(host.reply(6)["ok"]["marked"], 1);
  host.send(7, "set_sync_action_range",
            {{"request", {{"sessionId", id}, {"generation", 1}, {"startOffset", 3}, {"endOffset", 0},
                          {"action", "copy-left-to-right"}, {"sortMode", "path"}, {"showEqual", true},
                          {"showDifferent", true}, {"showUniqueLeft", true}, {"showUniqueRight", true},
                          {"showConflict", true}, {"showSpecial", true}, {"showMarked", false}}}});
  EXPECT_EQ(host.reply(7)["ok"]["marked"], 2);  // only-left.bin and same.txt
  EXPECT_EQ(page(8, "", true), (Ids{"only-left.bin", "same.txt"}));
  host.send(9, "get_sync_action_stats", {{"request", {{"sessionId", id}, {"generation", 1}}}});
  EXPECT_EQ(host.reply_line(9), R"({"id":9,"ok":{"copyLeftToRight":{"count":2,"size":8},"copyRightToLeft":)"
                                R"({"count":0,"size":0},"deleteLeft":{"count":0,"size":0},"deleteRight":)"
                                R"({"count":0,"size":0},"deleteBoth":{"count":0,"size":0}}})");

  host.send(10, "cancel_sync_compare", {{"request", {{"sessionId", id}, {"generation", 1}}}});
  EXPECT_EQ(host.reply(10)["ok"], nullptr);
  host.send(11, "get_sync_action_stats", {{"request", {{"sessionId", id}, {"generation", 1}}}});
  EXPECT_EQ(host.reply(11)["err"], "Sync session was cancelled");
  host.send(12, "close_sync_session", {{"request", {id, 1}}});
  EXPECT_EQ(host.reply(12)["ok"], nullptr);
  host.send(13, "get_sync_page", {{"request", {{"sessionId", id}}}});
  EXPECT_NE(host.reply(13)["err"].get<std::string>().find("missing field `generation`"), std::string::npos);
  host.send(14, "close_sync_session", {{"request", {id, 1}}});
  EXPECT_EQ(host.reply(14)["err"], "Sync session is no longer available");
  EXPECT_TRUE(work_files(temp).empty());
}

}  // namespace
}  // namespace tx
