// The simple file commands and the delete inspection through the headless
// host as the page drives them: each reply and each event as the host writes
// it, keys in their order.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "json/json.h"
#include "main/host_session.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx {
namespace {

namespace fs = std::filesystem;
using test::HostSession;

// Each test keeps one HostSession open, sends a call, then takes the events it expects and the
// reply. Events and replies are compared as raw text, so key order, number format and escapes all
// count. In the first test the calls build on each other's results on disk: the folder made by
// call 2 is moved by call 6, and call 7 deletes it together with the copy that call 5 renamed. Its
// calls therefore cannot be reordered or dropped one by one. This helper turns paths into the JSON
// array of strings that the sources argument takes.
json::Value path_list(const std::vector<fs::path>& paths) {
  json::Value list = json::Value::array();
  for (const auto& path : paths) list.push_back(path.string());
  return list;
}

TEST(SimpleFileCommandsHost, AllSixCommandsAnswerAndReportInTheirKeyOrder) {
  test::TempDir dir;
  const fs::path in = dir.path() / "in";
  const fs::path out = dir.path() / "out";
  fs::create_directories(in / "full");
  fs::create_directories(out);
  // These four bytes are the source of every bytes_total of 4 in the copy events below.
  test::write_file(in / "full" / "f.txt", "four");
  HostSession session;

  // Two sources give one selected folder: the missing path is not counted as a folder but does
  // count as unreadable.
  session.send(1, "inspect_delete_items", {{"sources", path_list({in / "full", in / "missing"})}});
  EXPECT_EQ(session.reply_line(1),
            R"({"id":1,"ok":{"selectedFolders":1,"nonEmptyFolders":1,"unreadableFolders":1}})");

  session.send(2, "create_folder", {{"path", in.string()}, {"name", "made"}});
  EXPECT_EQ(session.reply_line(2), R"({"id":2,"ok":null})");
  // A name with a slash would reach into another folder, so it is refused and not split into a
  // path.
  session.send(3, "create_folder", {{"path", in.string()}, {"name", "a/b"}});
  EXPECT_EQ(session.reply_line(3), R"({"id":3,"err":"Invalid folder name: a/b"})");

  // The copy reports three times: before any data, after the 4 bytes of f.txt, and at the end.
  // files_completed stays 0 until the last of these.
  session.send(4, "copy_items", {{"sources", path_list({in / "full"})}, {"destination", out.string()}});
  EXPECT_EQ(session.event("operation-progress"),
            R"({"operation":"copy","current_file":"Starting...","bytes_copied":0,"bytes_total":4,"files_completed":0,"files_total":1})");
  EXPECT_EQ(session.event("operation-progress"),
            R"({"operation":"copy","current_file":"f.txt","bytes_copied":4,"bytes_total":4,"files_completed":0,"files_total":1})");
  EXPECT_EQ(session.event("operation-progress"),
            R"({"operation":"copy","current_file":"Complete","bytes_copied":4,"bytes_total":4,"files_completed":1,"files_total":1})");
  EXPECT_EQ(session.event("operation-complete"),
            R"({"operation":"copy","success":true,"files_count":1,"error":null})");
  EXPECT_EQ(session.reply_line(4),
            R"j({"id":4,"ok":{"success":true,"message":"Copied 1 item(s)","files_processed":1}})j");

  session.send(5, "rename_item",
               {{"oldPath", (out / "full").string()}, {"newPath", (out / "renamed").string()}});
  EXPECT_EQ(session.reply_line(5), R"({"id":5,"ok":null})");

  // "made" is an empty folder, yet bytes_total is 1: in a move the byte fields count items.
  session.send(6, "move_items", {{"sources", path_list({in / "made"})}, {"destination", out.string()}});
  EXPECT_EQ(session.event("operation-progress"),
            R"({"operation":"move","current_file":"made","bytes_copied":0,"bytes_total":1,"files_completed":0,"files_total":1})");
  EXPECT_EQ(session.event("operation-complete"),
            R"({"operation":"move","success":true,"files_count":1,"error":null})");
  EXPECT_EQ(session.reply_line(6),
            R"j({"id":6,"ok":{"success":true,"message":"Moved 1 item(s)","files_processed":1}})j");

  // A delete counts items too: 0 of 2 before "renamed" and 1 of 2 before "made", although
  // "renamed" holds a file of 4 bytes.
  session.send(7, "delete_items", {{"sources", path_list({out / "renamed", out / "made"})}});
  EXPECT_EQ(session.event("operation-progress"),
            R"({"operation":"delete","current_file":"renamed","bytes_copied":0,"bytes_total":2,"files_completed":0,"files_total":2})");
  EXPECT_EQ(session.event("operation-progress"),
            R"({"operation":"delete","current_file":"made","bytes_copied":1,"bytes_total":2,"files_completed":1,"files_total":2})");
  EXPECT_EQ(session.event("operation-complete"),
            R"({"operation":"delete","success":true,"files_count":2,"error":null})");
  EXPECT_EQ(session.reply_line(7),
            R"j({"id":7,"ok":{"success":true,"message":"Deleted 2 item(s)","files_processed":2}})j");

  // The folder itself as its own destination counts as inside it. The expected text is joined by
  // hand around the path, which works as long as the path holds no character that JSON escapes.
  session.send(8, "copy_items", {{"sources", path_list({in / "full"})}, {"destination", (in / "full").string()}});
  EXPECT_EQ(session.reply_line(8),
            R"({"id":8,"err":"Destination is inside the source folder: )" + (in / "full").string() + "\"}");

  // The copied and moved items were both deleted from out, while the source of the copy must still
  // have its content.
  EXPECT_TRUE(test::names_in(out).empty());
  EXPECT_EQ(test::read_file(in / "full" / "f.txt"), "four");
}

// The listing of a folder without read permission is refused to a host that
// cannot override file permissions.
TEST(SimpleFileCommandsHost, AFolderTheHostMayNotListCountsAsUnreadable) {
  test::TempDir dir;
  // The inner folder makes "closed" non-empty, but the count of non-empty folders must still be 0
  // since the host cannot see inside.
  fs::create_directories(dir.path() / "closed" / "inside");
  fs::permissions(dir.path() / "closed", fs::perms::none);
  // Root with either of these capabilities could list a folder of mode 000. Taking them out of the
  // bounding set keeps the started host from gaining them, so the test also holds when run as
  // root.
  HostSession session({"setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"});
  session.send(1, "inspect_delete_items", {{"sources", path_list({dir.path() / "closed"})}});
  EXPECT_EQ(session.reply_line(1),
            R"({"id":1,"ok":{"selectedFolders":1,"nonEmptyFolders":0,"unreadableFolders":1}})");
  // The owner's rights come back so that the folder can be entered and removed again. The check
  // above is an EXPECT, so this line runs even when it fails.
  fs::permissions(dir.path() / "closed", fs::perms::owner_all);
}

// A text that quotes the caller's input reaches the reply whole, a NUL
// included, however the command fails.
TEST(SimpleFileCommandsHost, ATextQuotingANulIsAnsweredWhole) {
  using namespace std::string_literals;
  test::TempDir dir;
  test::write_file(dir.path() / "a.txt", "a");
  HostSession session;

  session.send(1, "create_folder", {{"path", dir.path().string()}, {"name", "n\0ul"s}});
  EXPECT_EQ(session.reply_line(1), R"({"id":1,"err":"Invalid folder name: n\u0000ul"})");
  session.send(2, "rename_item_v2", {{"oldPath", (dir.path() / "a.txt").string()}, {"newName", "x\0y"s}});
  EXPECT_EQ(session.reply_line(2), R"({"id":2,"err":"Invalid new name: x\u0000y"})");
  session.send(3, "duplicate_item_v2", {{"source", (dir.path() / "a.txt").string()}, {"newName", "x\0y"s}});
  EXPECT_EQ(session.reply_line(3), R"({"id":3,"err":"Invalid new name: x\u0000y"})");
  // No operation called "op" was started here, yet the answer is about the choice, which is
  // therefore checked first.
  session.send(4, "respond_operation_prompt", {{"opId", "op"}, {"choice", "sk\0ip"s}});
  EXPECT_EQ(session.reply_line(4), R"({"id":4,"err":"Unknown prompt choice: sk\u0000ip"})");
}

}  // namespace
}  // namespace tx
