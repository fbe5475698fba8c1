// The player's library browser and playlists as the interface calls them:
// the browser order and bounds, the playlist grammar and its refusals, the
// hidden folders of the active profile, and a new playlist that never
// replaces anything.
#include "fs/player_library.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fs/player_commands.h"
#include "json/json.h"
#include "test_support/app_fixture.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx::fs {
namespace player_test {
namespace stdfs = std::filesystem;

// Sends the player commands through AppFixture and compares the reply text, "ok " with JSON or
// "err " with a message, for files made in a temp directory. page, load and create fill in the
// arguments of three commands, and touch makes the files they look at. root_ serves both as the
// browser root sent by page and as the base of at(), so assigning it changes both. Two tests go
// further than a plain run: one calls the handlers through hand-built command entries, the other
// installs a hook that acts just before a playlist is published.
class PlayerLibrary : public ::testing::Test {
 protected:
  // Resolved once, so a temp directory that is itself reached through a link does not make the
  // expected paths differ from resolved ones.
  void SetUp() override { root_ = stdfs::canonical(dir_.path()).string(); }
  // Plain joining leaves ".." and trailing separators as written. The refusal cases depend on it:
  // "lib/../lib" has to reach the command unchanged.
  std::string at(std::string_view relative) const { return root_ + "/" + std::string(relative); }
  // Missing parent folders are made on the way. The default content is a single "x", which is
  // enough because the tests' tracks are accepted by extension and file kind, not by their audio
  // data.
  void touch(std::string_view relative, std::string_view bytes = "x") const {
    stdfs::create_directories(stdfs::path(at(relative)).parent_path());
    test::write_file(at(relative), bytes);
  }
  std::string page(std::string_view directory, std::int64_t offset, std::int64_t limit,
                   std::string window = "main") {
    return app_.run("read_player_audio_browser_page",
                    {{"root", root_}, {"directory", std::string(directory)}, {"offset", offset}, {"limit", limit}},
                    std::move(window));
  }
  // With nothing blocked an empty array is still sent, so blockedRoots is present in each call
  // made here. The window test leaves it out on purpose to get an argument error.
  std::string load(const std::string& path, json::Value blocked = json::Value::array()) {
    return app_.run("load_player_playlist", {{"path", path}, {"blockedRoots", std::move(blocked)}});
  }
  std::string create(const std::string& target, json::Value entries, json::Value blocked = json::Value::array()) {
    return app_.run("create_player_playlist",
                    {{"target", target}, {"entries", std::move(entries)}, {"blockedRoots", std::move(blocked)}});
  }

  test::AppFixture app_;
  test::TempDir dir_;
  std::string root_;
};

TEST_F(PlayerLibrary, BrowserListsFoldersThenTracksAndLeavesOutEverythingElse) {
  stdfs::create_directories(at("lib/Live"));
  // A folder named like a track: it must be listed as a folder, so the file kind has to win over
  // the extension.
  stdfs::create_directories(at("lib/Album.mp3"));
  for (const char* name : {"lib/b.mp3", "lib/A.mp3", "lib/a.mp3", "lib/Song.MP3", "lib/notes.txt", "lib/cover.jpg"})
    touch(name);
  // The links and the pipe below have names or targets that would otherwise qualify, yet none may
  // be listed: only real folders and regular files count.
  stdfs::create_symlink(at("lib/b.mp3"), at("lib/link.mp3"));
  stdfs::create_directory_symlink(at("lib/Live"), at("lib/LinkedFolder"));
  ::mkfifo(at("lib/pipe.ogg").c_str(), 0600);

  // Folders come first, then tracks, each group ordered without regard to case. In plain byte
  // order "Song.MP3" would come before "a.mp3"; here it is last, and "A.mp3" precedes "a.mp3" only
  // to settle the tie. The extension also matches in either case.
  EXPECT_EQ(page(at("lib"), 0, 250),
            R"(ok {"entries":[{"name":"Album.mp3","kind":"folder"},{"name":"Live","kind":"folder"},)"
            R"({"name":"A.mp3","kind":"track"},{"name":"a.mp3","kind":"track"},{"name":"b.mp3","kind":"track"},)"
            R"({"name":"Song.MP3","kind":"track"}],"hasMore":false})");
  // Offset and limit count over the combined list. Offset 1 skips Album.mp3, limit 2 takes Live
  // and A.mp3, and three tracks remain, so hasMore is true.
  EXPECT_EQ(page(at("lib"), 1, 2), R"(ok {"entries":[{"name":"Live","kind":"folder"},{"name":"A.mp3","kind":"track"}],"hasMore":true})");
  // The list has six entries, so offset 6 is just past the end and gives an empty page, not an
  // error. The same holds for 10,000, the largest offset accepted.
  EXPECT_EQ(page(at("lib"), 6, 1), R"(ok {"entries":[],"hasMore":false})");
  EXPECT_EQ(page(at("lib"), 10'000, 250), R"(ok {"entries":[],"hasMore":false})");

  struct Case {
    std::string directory;
    std::int64_t offset, limit;
    std::string_view reply;
  };
  // This link leads out of the root, while LinkedFolder leads to lib/Live inside it. The pair
  // separates the two checks: LinkedFolder passes containment and is refused for being a link,
  // this one already fails containment.
  stdfs::create_directory_symlink("/", at("lib/escape"));
  // The limit must lie between 1 and 250: both ends pass above, while 0 and 251 fail here. An
  // offset of 10,001 fails even with a valid limit.
  const Case refusals[] = {
      {at("lib"), 0, 0, "err Player browser page is outside its bounded range"},
      {at("lib"), 0, 251, "err Player browser page is outside its bounded range"},
      {at("lib"), 10'001, 1, "err Player browser page is outside its bounded range"},
      {"lib", 0, 1, "err Player browser accepts only local or UNC paths"},
      {at("lib/../lib"), 0, 1, "err Player browser accepts only local or UNC paths"},
      {at("missing"), 0, 1, "err Player browser folder is unavailable"},
      {at("lib/LinkedFolder"), 0, 1, "err Player browser does not follow reparse folders"},
      // Containment is tested before the link itself.
      {at("lib/escape"), 0, 1, "err Player browser folder escaped its trusted root"},
  };
  for (const Case& c : refusals) EXPECT_EQ(page(c.directory, c.offset, c.limit), c.reply) << c.directory;

  // Each assignment to root_ also moves at(). After the first one, the requested directory is
  // lib/LinkedFolder below the link, which does not exist, yet the reply names the root: the root
  // is judged before the directory.
  const std::string root = root_;
  root_ = at("lib/LinkedFolder");
  EXPECT_EQ(page(at("lib/LinkedFolder"), 0, 1), "err Player browser root cannot be a reparse point");
  root_ = at("nowhere");
  EXPECT_EQ(page(at("lib"), 0, 1), "err Player browser root is unavailable");
  root_ = root;
}

TEST_F(PlayerLibrary, BrowserBoundsOnFolderSize) {
  // 10,000 tracks among 40,000 other files pass; one more track does not.
  stdfs::create_directories(at("big"));
  for (int i = 0; i < 10'000; ++i) touch("big/t" + std::to_string(i) + ".mp3", "");
  for (int i = 0; i < 40'000; ++i) touch("big/n" + std::to_string(i) + ".txt", "");
  // That makes exactly 50,000 files, 10,000 of them tracks, so both limits are met but not passed.
  EXPECT_TRUE(page(at("big"), 0, 1).starts_with(R"(ok {"entries":[{"name":"t0.mp3")"));
  // Entry 50,001 is not a track, which shows that the first limit counts unsupported files too.
  touch("big/one-more.txt", "");
  EXPECT_EQ(page(at("big"), 0, 1), "err Player browser folder contains too many entries");
  // Two text files go and one track comes, so the total is back at 50,000 while the tracks number
  // 10,001. Only the track limit can now cause the refusal.
  stdfs::remove(at("big/one-more.txt"));
  stdfs::remove(at("big/n0.txt"));
  touch("big/one-more.mp3", "");
  EXPECT_EQ(page(at("big"), 0, 1), "err Player browser folder contains too many supported entries");
}

TEST_F(PlayerLibrary, ValidateAnswersTrueOnlyForAStillValidTarget) {
  stdfs::create_directories(at("lib/Album.mp3"));
  touch("lib/Track.FLAC");
  touch("lib/notes.txt");
  touch("outside.mp3");
  stdfs::create_symlink(at("lib/Track.FLAC"), at("lib/link.flac"));
  struct Case {
    std::string target;
    std::string_view kind;
    bool valid;
  };
  // The kind must match the real item and is spelled in lower case: "Track" fails for a valid
  // track. The link fails although its target would pass.
  const Case cases[] = {
      {at("lib/Track.FLAC"), "track", true},   {at("lib/Album.mp3"), "folder", true},
      {at("lib/Album.mp3"), "track", false},   {at("lib/Track.FLAC"), "folder", false},
      {at("lib/notes.txt"), "track", false},   {at("lib/link.flac"), "track", false},
      {at("outside.mp3"), "track", false},     {at("lib/missing.mp3"), "track", false},
      {at("lib/Track.FLAC"), "Track", false},  {"lib/Track.FLAC", "track", false},
      {at("lib"), "folder", true},        {root_, "folder", false},
  };
  // The root here is lib and not root_, so outside.mp3 and root_ itself exist but lie outside it,
  // while lib counts as a valid folder within itself.
  const std::string root = at("lib");
  for (const Case& c : cases) {
    // A bad target is an answer and not a failure: even a relative path or a missing file gives
    // "ok false", never an "err" reply.
    EXPECT_EQ(app_.run("validate_player_audio_browser_target",
                       {{"root", root}, {"target", c.target}, {"expectedKind", std::string(c.kind)}}),
              c.valid ? "ok true" : "ok false")
        << c.target << " " << c.kind;
  }
}

TEST_F(PlayerLibrary, OtherWindowsAreRefusedBeforeAnyFileIsRead) {
  const json::Value none = json::Value::array();
  struct Case {
    std::string_view command;
    core::AsyncHandler handler;
    json::Value args;
    std::string_view reply;
  };
  // The first case also has relative paths and a limit of 0, each of which has its own error.
  // Getting the window message instead shows that the window is checked before the values.
  const Case cases[] = {
      {"read_player_audio_browser_page", &handle_read_player_audio_browser_page,
       {{"root", "x"}, {"directory", "x"}, {"offset", 0}, {"limit", 0}},
       "err Player browser access is restricted to the main window"},
      {"validate_player_audio_browser_target", &handle_validate_player_audio_browser_target,
       {{"root", root_}, {"target", root_}, {"expectedKind", "folder"}},
       "err Player browser access is restricted to the main window"},
      {"load_player_playlist", &handle_load_player_playlist, {{"path", at("x.m3u")}, {"blockedRoots", none}},
       "err Player playlist access is restricted to the main window"},
      {"create_player_playlist", &handle_create_player_playlist,
       {{"target", at("x.m3u8")}, {"entries", json::Value::array({at("a.mp3")})}, {"blockedRoots", none}},
       "err Player playlist creation is restricted to the main window"},
  };
  touch("a.mp3");
  for (const Case& c : cases) {
    // The shell's permission check turns other windows away first; the
    // handlers refuse them again on their own.
    EXPECT_TRUE(app_.run(std::string(c.command), c.args, "player").starts_with("err ")) << c.command;
    // An entry built here leads straight to the handler, so the exact message is the handler's
    // own. The window name is compared with case: "Main" is refused just as "player" is.
    const core::CommandEntry entry{c.command, core::CommandKind::Async, nullptr, c.handler};
    EXPECT_EQ(app_.run_entry(entry, c.args, "player"), c.reply);
    EXPECT_EQ(app_.run_entry(entry, c.args, "Main"), c.reply);
  }
  // Arguments are read before the window is looked at.
  const core::CommandEntry load{"load_player_playlist", core::CommandKind::Async, nullptr,
                                &handle_load_player_playlist};
  // blockedRoots is missing, so both calls fail on their arguments. Equal replies show that the
  // other window made no difference at that stage.
  EXPECT_EQ(app_.run_entry(load, {{"path", at("x.m3u")}}, "player"), app_.run("load_player_playlist", {{"path", at("x.m3u")}}));
  // The track a.mp3 exists and the target is free, so a handler that did its work before refusing
  // would have left this file behind.
  EXPECT_FALSE(stdfs::exists(at("x.m3u8")));
}

TEST_F(PlayerLibrary, LoadResolvesEveryFormOfTrackLine) {
  touch("music/one.mp3");
  touch("music/sub/two.ogg");
  touch("music/caf\xC3\xA9.wav");
  touch("other/three.flac");
  // The body mixes a leading byte order mark, both line endings, comments, a blank line, padding
  // around a name, a backslash as separator, a climb out of the folder, an absolute path and a
  // byte order mark in front of a later line.
  touch("music/list.m3u8",
        "\xEF\xBB\xBF#EXTM3U\r\n"
        "#EXTINF:12,Title\r\n"
        "# a comment\n"
        "\n"
        "  one.mp3  \r\n"
        "sub\\two.ogg\n"
        "../other/three.flac\n" +
            at("music/one.mp3") + "\n" + "\xEF\xBB\xBF" + "sub/two.ogg");
  // substr(3) cuts off the "ok " in front of the JSON. If the load had failed, the text left over
  // would be part of an error message.
  const json::Value list = json::Value::parse(load(at("music/list.m3u8")).substr(3));
  EXPECT_EQ(list["playlistPath"], at("music/list.m3u8"));
  EXPECT_EQ(list["label"], "list");
  // Relative lines are resolved against the playlist's folder and come back absolute with ".."
  // worked out: "../other/three.flac" in music becomes other/three.flac. Repeated tracks stay, in
  // file order.
  const std::string expected[] = {at("music/one.mp3"), at("music/sub/two.ogg"), at("other/three.flac"),
                                  at("music/one.mp3"), at("music/sub/two.ogg")};
  ASSERT_EQ(list["entries"].size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(list["entries"][i]["path"], expected[i]) << i;
  EXPECT_EQ(list["entries"][1]["name"], "two.ogg");

  // An M3U file that is not UTF-8 is Windows-1252: 0xE9 is é, 0x80 the euro sign.
  touch("music/\xE2\x82\xAC.mp3");
  touch("music/old.M3U", "caf\xE9.wav\n\x80.mp3\n");
  const json::Value old = json::Value::parse(load(at("music/old.M3U")).substr(3));
  EXPECT_EQ(old["entries"][0]["name"], "caf\xC3\xA9.wav");
  EXPECT_EQ(old["entries"][1]["name"], "\xE2\x82\xAC.mp3");
  // The extension decides about the fallback: the caf\xE9 line that loads from old.M3U is refused
  // under .m3u8.
  touch("music/bad.m3u8", "caf\xE9.wav\n");
  EXPECT_EQ(load(at("music/bad.m3u8")), "err M3U8 playlists must be valid UTF-8");
}

TEST_F(PlayerLibrary, LoadRefusesTheWholePlaylistAtItsFirstBadLine) {
  touch("m/ok.mp3");
  touch("m/notes.txt");
  stdfs::create_symlink(at("m/ok.mp3"), at("m/link.mp3"));
  stdfs::create_directories(at("m/folder.mp3"));
  struct Case {
    std::string body;
    std::string_view reply;
  };
  // Points that are easy to miss: "#EXTM3U8" is not taken for the "#EXTM3U" header; "C:x.mp3" and
  // "C:\Music\ok.mp3" get different messages because of the separator after the colon; ".." is
  // refused in an absolute path though relative lines may use it. link.mp3 and folder.mp3 carry a
  // good extension and fail on file kind, notes.txt the other way round. A valid track before or
  // after the bad line does not save the list.
  const Case cases[] = {
      {"#EXT-X-VERSION:3\nok.mp3", "err HLS playlists are not supported"},
      {"#ext-x-targetduration:10", "err HLS playlists are not supported"},
      {"#EXTGRP:rock\nok.mp3", "err The playlist contains an unsupported directive"},
      {"#EXTM3U8\nok.mp3", "err The playlist contains an unsupported directive"},
      {"http://radio/stream.mp3", "err Streaming URLs and drive-relative playlist entries are not supported"},
      {"file:ok.mp3", "err Streaming URLs and drive-relative playlist entries are not supported"},
      {"C:x.mp3", "err Streaming URLs and drive-relative playlist entries are not supported"},
      {"C:", "err Streaming URLs and drive-relative playlist entries are not supported"},
      {"C:\\Music\\ok.mp3", "err The playlist contains an unsupported rooted or device path"},
      {"\\Music\\ok.mp3", "err The playlist contains an unsupported rooted or device path"},
      {"\\\\?\\C:\\ok.mp3", "err The playlist contains an unsupported rooted or device path"},
      {"x/a::b.mp3", "err The playlist contains an unsupported rooted or device path"},
      {"/m/../ok.mp3", "err The playlist contains an unsupported rooted or device path"},
      {"missing.mp3", "err The playlist contains a missing track"},
      {"link.mp3", "err The playlist contains an unavailable or linked track"},
      {"folder.mp3", "err The playlist contains an unavailable or linked track"},
      {"notes.txt", "err The playlist contains an unsupported track"},
      {"#EXTM3U\n# nothing\n", "err The playlist contains no supported audio tracks"},
      {"ok.mp3\n" + std::string(32'768, 'a'), "err A playlist entry exceeds the path-length limit"},
  };
  for (const Case& c : cases) {
    // The same file is rewritten for each case, so only the body changes between replies.
    touch("m/case.m3u", c.body);
    EXPECT_EQ(load(at("m/case.m3u")), c.reply) << c.body.substr(0, 40);
  }

  std::string lines(20'000, '\n');
  touch("m/lines.m3u", lines + "ok.mp3");
  EXPECT_EQ(load(at("m/lines.m3u")), "err The playlist exceeds the 20,000-line limit");
  std::string tracks;
  // The same track 10,001 times: the limit counts lines that name a track, not distinct files.
  for (int i = 0; i < 10'001; ++i) tracks += "ok.mp3\n";
  touch("m/tracks.m3u", tracks);
  EXPECT_EQ(load(at("m/tracks.m3u")), "err The playlist exceeds the 10,000-track limit");
  // 2 MiB is 2,097,152 bytes, so this file is one byte over.
  touch("m/large.m3u", std::string(2'097'153, '#'));
  EXPECT_EQ(load(at("m/large.m3u")), "err The playlist is unavailable or exceeds the 2 MiB limit");
  // The target is about 70,000 bytes and by itself gets the track-limit error. The different reply
  // here therefore comes from the link and not from the size.
  stdfs::create_symlink(at("m/tracks.m3u"), at("m/linked.m3u"));
  EXPECT_EQ(load(at("m/linked.m3u")), "err The playlist is unavailable or exceeds the 2 MiB limit");
  EXPECT_EQ(load(at("m/absent.m3u")), "err The playlist is unavailable");
  // The file exists, so this is purely about the extension. The next case has the right extension
  // and fails for being relative.
  EXPECT_EQ(load(at("m/ok.mp3")), "err Choose a local M3U or M3U8 playlist");
  EXPECT_EQ(load("m/case.m3u"), "err Choose a local M3U or M3U8 playlist");
}

TEST_F(PlayerLibrary, HiddenFoldersRefuseThePlaylistAndItsTracks) {
  touch("open/ok.mp3");
  touch("hidden/secret.mp3");
  // The playlist sits in an open folder and its first track is allowed; the second climbs into the
  // hidden folder, and that one track refuses the whole list.
  touch("open/list.m3u8", "ok.mp3\n../hidden/secret.mp3\n");
  touch("hidden/list.m3u8", "secret.mp3\n");
  stdfs::create_directory_symlink(at("hidden"), at("alias"));
  const std::string refusal = "err The playlist targets a location hidden by the active profile";
  // A root is compared in its resolved form, so a link to it hides it too.
  EXPECT_EQ(load(at("open/list.m3u8"), json::Value::array({at("alias")})), refusal);
  // Here the playlist itself is hidden. The trailing separator on the root must not stop the
  // match.
  EXPECT_EQ(load(at("hidden/list.m3u8"), json::Value::array({at("hidden/")})), refusal);
  // Roots that are no local paths, and a sibling sharing a prefix, hide nothing.
  EXPECT_TRUE(load(at("open/list.m3u8"), json::Value::array({"hidden", at("hid")})).starts_with("ok "));
  // Creation checks the target as well as the tracks, with links resolved on both sides. The three
  // calls use a target in the hidden folder, a track reached through the link, and a real track
  // path with the link given as root.
  EXPECT_EQ(create(at("hidden/new.m3u8"), json::Value::array({at("open/ok.mp3")}), json::Value::array({at("hidden")})),
            refusal);
  EXPECT_EQ(create(at("open/new.m3u8"), json::Value::array({at("alias/secret.mp3")}),
                   json::Value::array({at("hidden")})),
            refusal);
  EXPECT_EQ(create(at("open/new.m3u8"), json::Value::array({at("hidden/secret.mp3")}),
                   json::Value::array({at("alias")})),
            refusal);
  EXPECT_FALSE(stdfs::exists(at("open/new.m3u8")));
}

TEST_F(PlayerLibrary, CreateWritesANewPlaylistAndNeverReplacesAnything) {
  touch("q/a.mp3");
  touch("q/b.FLAC");
  stdfs::create_directories(at("out"));
  // The target's extension matches in either case, and the reply returns the path as it was given.
  EXPECT_EQ(create(at("out/Queue.M3U8"), json::Value::array({at("q/a.mp3"), at("q/b.FLAC"), at("q/a.mp3")})),
            R"(ok {"playlistPath":")" + at("out/Queue.M3U8") + R"("})");
  // Entries are written as absolute paths in queue order, with the repeated track kept and CRLF
  // after each line, the last included.
  EXPECT_EQ(test::read_file(at("out/Queue.M3U8")),
            "#EXTM3U\r\n" + at("q/a.mp3") + "\r\n" + at("q/b.FLAC") + "\r\n" + at("q/a.mp3") + "\r\n");
  // What it wrote reads back.
  EXPECT_TRUE(load(at("out/Queue.M3U8")).starts_with("ok "));

  stdfs::create_directory_symlink(at("out"), at("linked-out"));
  stdfs::create_directories(at("q/dir.mp3"));
  // One more than the limit, made from copies of a valid track so that the count is the only
  // reason to refuse.
  std::vector<json::Value> too_many(10'001, json::Value(at("q/a.mp3")));
  struct Case {
    std::string target;
    json::Value entries;
    std::string_view reply;
  };
  // A relative target gets the extension message too. In the last case Queue.M3U8 exists and is a
  // regular file, so it fails only for not being a track, even though a valid track comes before
  // it.
  const Case cases[] = {
      {at("out/new.m3u"), json::Value::array({at("q/a.mp3")}), "err New playlists must use the .m3u8 extension"},
      {"out/new.m3u8", json::Value::array({at("q/a.mp3")}), "err New playlists must use the .m3u8 extension"},
      {at("out/new.m3u8"), json::Value::array(), "err The queue must contain between 1 and 10,000 local tracks"},
      {at("out/new.m3u8"), json::Value(too_many),
       "err The queue must contain between 1 and 10,000 local tracks"},
      {at("out/Queue.M3U8"), json::Value::array({at("q/a.mp3")}), "err A file already exists at the selected playlist path"},
      {at("missing/new.m3u8"), json::Value::array({at("q/a.mp3")}), "err The playlist folder is unavailable"},
      {at("linked-out/new.m3u8"), json::Value::array({at("q/a.mp3")}), "err The playlist folder cannot be a linked folder"},
      {at("out/new.m3u8"), json::Value::array({"q/a.mp3"}), "err The queue contains a non-local track"},
      {at("out/new.m3u8"), json::Value::array({at("q/none.mp3")}), "err The queue contains a missing track"},
      {at("out/new.m3u8"), json::Value::array({at("q/dir.mp3")}), "err The queue contains an unavailable or linked track"},
      {at("out/new.m3u8"), json::Value::array({at("q/a.mp3"), at("out/Queue.M3U8")}),
       "err The queue contains an unsupported track"},
  };
  for (const Case& c : cases) EXPECT_EQ(create(c.target, c.entries), c.reply) << c.target;
  // No refused call may leave a playlist or a working file in the folder. linked-out leads here as
  // well, so a file written through that link would also show up.
  EXPECT_EQ(test::names_in(at("out")), std::vector<std::string>{"Queue.M3U8"});
}

TEST_F(PlayerLibrary, AFileAppearingBeforeThePublicationIsKept) {
  touch("q/a.mp3");
  // The hook creates the target after the earlier existence check has passed, so only the
  // publishing step can still notice it. That is why the reply differs from "A file already exists
  // at the selected playlist path".
  testing::set_before_playlist_publish_hook(
      [](const std::string& target) { test::write_file(target, "someone else's"); });
  const std::string reply = create(at("late.m3u8"), json::Value::array({at("q/a.mp3")}));
  // Cleared before the checks, so that the hook does not stay installed for later creations.
  testing::set_before_playlist_publish_hook(nullptr);
  // Error 17 is EEXIST on Linux: the system itself reports the collision while publishing.
  EXPECT_EQ(reply, "err Failed to publish playlist without replacing an existing file: File exists (os error 17)");
  EXPECT_EQ(test::read_file(at("late.m3u8")), "someone else's");
  // A failed publication must also remove its working file, recognised by this name prefix, from
  // the folder of the target.
  for (const auto& entry : stdfs::directory_iterator(root_))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tx-playlist-")) << entry.path();
}

}  // namespace player_test
}  // namespace tx::fs
