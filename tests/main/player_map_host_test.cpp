// The player's library and playlists, the map's sessions and reads and the
// media folder question through the headless host: their replies and
// texts, the map's {status, message} failures, other windows refused, and
// the XML and JPEG libraries left unmapped by a run that reads neither.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host_calls.h"
#include "json/json.h"
#include "main/host_session.h"
#include "test_support/temp_dir.h"

namespace tx {
namespace player_map_host_test {

using test::host_call;
using test::run_host_calls;

// The temporary stream is closed when the statement ends, so the bytes are on file before the host
// is asked to read them.
void put_text(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Looks for part of a file name in the process's memory map. It must run while the host is alive,
// since an unreadable map gives false just as an absent library does.
bool process_maps(pid_t pid, std::string_view name) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find(name) != std::string::npos;
}

// Calls that do not depend on each other go in one batch. The geographic session's calls follow in
// a second host, where each reply is awaited before the next call is sent.
TEST(PlayerMapHost, CommandsAnswerTheirRecordsAndTexts) {
  test::TempDir folder;
  // Replies contain full paths that are compared as text, so symbolic links in the temporary path
  // are resolved first.
  const std::string dir = std::filesystem::canonical(folder.path()).string();
  std::filesystem::create_directories(dir + "/lib/Album 1999");
  put_text(dir + "/lib/Album 1999/01.mp3", "x");
  // The entry is relative to the playlist's own folder, so reply 3 must give it as the full path
  // under lib.
  put_text(dir + "/lib/list.m3u8", "#EXTM3U\nAlbum 1999/01.mp3\n");
  put_text(dir + "/walk.gpx",
           R"(<gpx xmlns="http://www.topografix.com/GPX/1/1"><wpt lat="1" lon="2"><name>a</name></wpt></gpx>)");
  const json::Value none = json::Value::array();

  auto replies = run_host_calls({
      host_call(1, "read_player_audio_browser_page",
                {{"root", dir + "/lib"}, {"directory", dir + "/lib"}, {"offset", 0}, {"limit", 10}}, "main"),
      host_call(2, "validate_player_audio_browser_target",
                {{"root", dir + "/lib"}, {"target", dir + "/lib/Album 1999/01.mp3"}, {"expectedKind", "track"}},
                "main"),
      host_call(3, "load_player_playlist", {{"path", dir + "/lib/list.m3u8"}, {"blockedRoots", none}}, "main"),
      host_call(4, "create_player_playlist",
                {{"target", dir + "/queue.m3u8"}, {"entries", {dir + "/lib/Album 1999/01.mp3"}}, {"blockedRoots", none}},
                "main"),
      host_call(5, "load_player_playlist", {{"path", dir + "/lib/list.m3u8"}, {"blockedRoots", {dir + "/lib"}}},
                "main"),
      host_call(6, "read_player_audio_browser_page",
                {{"root", dir + "/lib"}, {"directory", dir + "/lib"}, {"offset", 0}, {"limit", 0}}, "main"),
      host_call(11, "resolve_media_folder", {{"path", dir + "/lib/Album 1999"}}, "main"),
      host_call(12, "read_geographic_file", {{"path", dir + "/walk.gpx"}, {"sessionId", "m"}}, "viewer-1"),
      host_call(13, "load_player_playlist", {{"path", dir + "/lib/list.m3u8"}, {"blockedRoots", none}}, "viewer-1"),
      host_call(15, "quiesce_media_folders", json::Value::object(), "main"),
  });
  // The playlist lies beside the album but is not listed. One entry fits the limit of 10, so
  // nothing more remains.
  EXPECT_EQ(replies[1]["ok"], json::Value::parse(R"({"entries":[{"name":"Album 1999","kind":"folder"}],"hasMore":false})"));
  EXPECT_EQ(replies[2]["ok"], true);
  EXPECT_EQ(replies[3]["ok"]["entries"][0]["path"], dir + "/lib/Album 1999/01.mp3") << replies[3].dump();
  EXPECT_EQ(replies[4]["ok"], json::Value({{"playlistPath", dir + "/queue.m3u8"}}));
  // Calls 3 and 5 load the same playlist and differ only in the blocked root, which covers both
  // the playlist and its track.
  EXPECT_EQ(replies[5]["err"], "The playlist targets a location hidden by the active profile");
  // Call 6 is call 1 with a limit of 0, which is refused instead of giving an empty page.
  EXPECT_EQ(replies[6]["err"], "Player browser page is outside its bounded range");
  // The folder name "Album 1999" is split into the title "Album" and the year "1999", which stays
  // a string.
  EXPECT_EQ(replies[11]["ok"]["media_type"], "album") << replies[11].dump();
  EXPECT_EQ(replies[11]["ok"]["title"], "Album");
  EXPECT_EQ(replies[11]["ok"]["year"], "1999");
  EXPECT_TRUE(replies[12].contains("err")) << replies[12].dump();
  // The same arguments succeeded from the main window in call 3.
  EXPECT_TRUE(replies[13].contains("err")) << replies[13].dump();
  EXPECT_EQ(replies[15]["ok"], nullptr);

  // A session's calls one after another: a read may only follow its begin.
  test::HostSession session;
  // The paths given here are what the session may read. The folder lib is included so that call 10
  // passes the grant check and fails on its format instead.
  session.send(7, "begin_geographic_session",
               {{"sessionId", "m"}, {"paths", json::Value::array({dir + "/walk.gpx", dir + "/lib"})},
                {"blockedRoots", none}});
  EXPECT_EQ(session.reply(7)["ok"], nullptr);
  session.send(8, "read_geographic_file", {{"path", dir + "/walk.gpx"}, {"sessionId", "m"}});
  const json::Value walk = session.reply(8);
  EXPECT_EQ(walk["ok"]["provider"], "gpx-v1");
  EXPECT_EQ(walk["ok"]["document"]["points"][0]["name"], "a");
  // This path was not given to the session, and the file does not exist either. The expected
  // message is about the grant, not the missing file.
  session.send(9, "read_geographic_file", {{"path", dir + "/other.gpx"}, {"sessionId", "m"}});
  EXPECT_EQ(session.reply(9)["err"], json::Value({{"status", "failed"}, {"message", "Geographic resource not granted"}}));
  session.send(10, "read_geographic_file", {{"path", dir + "/lib"}, {"sessionId", "m"}});
  EXPECT_EQ(session.reply(10)["err"], json::Value({{"status", "failed"}, {"message", "Unsupported geographic format"}}));
  session.send(14, "end_geographic_session", {{"sessionId", "m"}});
  EXPECT_EQ(session.reply(14)["ok"], nullptr);
  EXPECT_EQ(session.host().finish().code, 0);
}

// The order matters: the session begins, the libraries are checked as absent, and only then is the
// GPX file read. Beginning a session with a GPX path must therefore not load the XML library.
TEST(PlayerMapHost, TheXmlAndJpegLibrariesAreOpenedOnFirstUse) {
  test::TempDir folder;
  const std::string dir = std::filesystem::canonical(folder.path()).string();
  // No namespace is declared here, unlike in the test above, and the file is still read as GPX.
  put_text(dir + "/walk.gpx", R"(<gpx><wpt lat="1" lon="2"/></gpx>)");
  test::HostSession session;
  session.send(1, "begin_geographic_session",
               {{"sessionId", "m"}, {"paths", {dir + "/walk.gpx"}}, {"blockedRoots", json::Value::array()}});
  EXPECT_EQ(session.reply(1)["ok"], nullptr);
  EXPECT_FALSE(process_maps(session.host().pid(), "libexpat")) << "a run that reads no GPX";
  EXPECT_FALSE(process_maps(session.host().pid(), "libjpeg")) << "a run that makes no preview";
  session.send(2, "read_geographic_file", {{"path", dir + "/walk.gpx"}, {"sessionId", "m"}});
  EXPECT_EQ(session.reply(2)["ok"]["provider"], "gpx-v1");
  // Finding the library now also shows that the earlier check was looking for the right name.
  EXPECT_TRUE(process_maps(session.host().pid(), "libexpat"));
  EXPECT_EQ(session.host().finish().code, 0);
}

}  // namespace player_map_host_test
}  // namespace tx
