// The media item of a panel's folder: titles and years from names, the
// fields that reach the reply, the folder scan, and the per-panel questions
// racing each other, a cancel and a quiesce.
#include "media/media_folder.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "media/media_folder_commands.h"
#include "test_support/app_fixture.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "test_support/wait_deadline.h"

namespace tx::media {
namespace media_folder_test {
namespace stdfs = std::filesystem;

// An empty field map forces title and year to come from the path. The folder name is tidied: dots
// and underscores become spaces, the year is lifted out and stray edge punctuation goes. In "Night
// Train 2019 (1980)" the first year wins and the second stays in the title, less its closing
// bracket. "12019" gives title "1" and year 2019, so a year needs no word boundary before it. For
// the root folder the file's stem stands in, and "Media" when nothing readable is left.
TEST(MediaFolder, TitlesAndYearsComeFromTheNamesWhenTheFieldsHaveNone) {
  struct Case {
    std::string folder;
    std::string primary;
    std::string title;
    std::optional<std::string> year;
  };
  const Case cases[] = {
      {"/films/Some.Movie.2010.1080p", "/films/Some.Movie.2010.1080p/clip.mp4", "Some Movie 1080p", "2010"},
      {"/films/Some Movie (2010)", "/films/Some Movie (2010)/a.mkv", "Some Movie", "2010"},
      {"/music/[1999] Some_Album -", "/music/[1999] Some_Album -/01.mp3", "Some Album", "1999"},
      {"/films/Night Train 2019 (1980)", "/films/Night Train 2019 (1980)/n.avi", "Night Train (1980", "2019"},
      {"/films/Plain", "/films/Plain/p.mp4", "Plain", std::nullopt},
      {"/x/12019", "/x/12019/a.mp4", "1", "2019"},
      {"/", "/Root Film 1999.mp4", "Root Film", "1999"},
      {"/", "/\xFF.mp4", "Media", std::nullopt},
  };
  for (const Case& c : cases) {
    const MediaNfo nfo = build_media_nfo(c.folder, c.primary, "movie", {});
    EXPECT_EQ(nfo.title, c.title) << c.folder;
    EXPECT_EQ(nfo.year, c.year) << c.folder;
    EXPECT_EQ(nfo.source, "folder") << c.folder;
  }
  // The path goes into a JSON reply, which must be valid UTF-8, so the lone 0xFF byte is expected
  // back as U+FFFD (EF BF BD).
  EXPECT_EQ(build_media_nfo("/", "/\xFF.mp4", "movie", {}).primary_file, "/\xEF\xBF\xBD.mp4");
}

// One tag map is built with both media types to show how the type picks the title field. Fields
// with a place of their own, blank ones, and the bitrate and format stay out of the extras.
TEST(MediaFolder, FieldsPickTheTitleSourceAndExtras) {
  // The three long values sit around the 4,000 limit: "long" is cut and gets "...", "exact" fits
  // and stays whole. "wide" has 3,999 letters and two é, so it is cut after the first é: the limit
  // counts characters, not bytes, and never splits a two-byte letter.
  const MetadataFieldMap tags{{"album", "Blue"}, {"title", "Track One"}, {"artist", "A"}, {"bitrate", "320"},
                              {"format", "mp3"}, {"year", "1971"},       {"genre", "Folk"}, {"blank", "   "},
                              {"long", std::string(5'000, 'x')},         {"exact", std::string(4'000, 'y')},
                              {"wide", std::string(3'999, 'z') + "\xC3\xA9\xC3\xA9"}};
  // The tag year 1971 must beat the 2000 in the folder name, and an album takes its title from
  // "album" although "title" is set too.
  const MediaNfo album = build_media_nfo("/m/Folder 2000", "/m/Folder 2000/1.flac", "album", tags);
  EXPECT_EQ(album.title, "Blue");
  EXPECT_EQ(album.year, "1971");
  EXPECT_EQ(album.source, "file");
  EXPECT_EQ(json::to_text(album.extra_fields),
            R"({"exact":")" + std::string(4'000, 'y') + R"(","genre":"Folk","long":")" + std::string(4'000, 'x') +
                R"(...","wide":")" + std::string(3'999, 'z') + "\xC3\xA9...\"}");
  EXPECT_EQ(build_media_nfo("/m/F", "/m/F/a.mp4", "movie", tags).title, "Track One");
  // With has_nfo set, the source changes from "file" to "nfo" and the sidecar's name is passed
  // through.
  const MediaNfo nfo = build_media_nfo("/m/F", "/m/F/a.mp4", "movie",
                                       {{"has_nfo", "true"}, {"nfo_source", "movie.nfo"}, {"plot", "P"}});
  EXPECT_EQ(nfo.source, "nfo");
  EXPECT_EQ(nfo.nfo_source, "movie.nfo");
  EXPECT_EQ(nfo.title, "F");  // no title field: the cleaned name
  EXPECT_EQ(nfo.plot, "P");
}

// Stands in for the metadata reader, so the scan is tested on names and sizes alone; the files
// here hold a few plain bytes, not real media.
MetadataFieldMap no_fields(const std::string&) { return {}; }

TEST(MediaFolder, TheScanTakesTheLargestVideoOrTheFirstAudioAmongTheFirst128Entries) {
  test::TempDir dir;
  // Expected paths are compared as text, so the root is made canonical first in case the temporary
  // folder is reached through a symlink.
  const std::string root = stdfs::canonical(dir.path()).string();
  stdfs::create_directories(root + "/mixed");
  test::write_file(root + "/mixed/small.mp4", "12");
  test::write_file(root + "/mixed/large.MKV", "12345");
  test::write_file(root + "/mixed/song.mp3", "1");
  // A folder with a video's name must not be a candidate: its reported size could easily exceed
  // the five bytes of large.MKV.
  stdfs::create_directories(root + "/mixed/folder.mp4");
  auto mixed = resolve_media_path(root + "/mixed", &no_fields);
  ASSERT_TRUE(mixed && *mixed);
  EXPECT_EQ((*mixed)->media_type, "movie");
  EXPECT_EQ((*mixed)->primary_file, root + "/mixed/large.MKV");

  // Calling value() also checks that a missing path is a successful "nothing found", not an error.
  EXPECT_EQ(resolve_media_path(root + "/missing", &no_fields).value(), std::nullopt);
  EXPECT_EQ(resolve_media_path(root + "/mixed/folder.mp4", &no_fields).value(), std::nullopt);
  // A path to a single file is resolved as well: its extension picks the type, and the title comes
  // from the parent folder "mixed".
  auto single = resolve_media_path(root + "/mixed/song.mp3", &no_fields);
  EXPECT_EQ((*single)->media_type, "album");
  EXPECT_EQ((*single)->title, "mixed");

  // Whether the one video is seen depends on where the listing puts it.
  stdfs::create_directories(root + "/crowded");
  for (int i = 0; i < 200; ++i) test::write_file(root + "/crowded/n" + std::to_string(i) + ".txt", "");
  test::write_file(root + "/crowded/film.mp4", "1");
  bool within = false;
  int position = 0;
  // Repeats the listing to learn the real position of film.mp4, since readdir order depends on the
  // file system. Nothing may change in the folder between this pass and the resolution below.
  DIR* listing = ::opendir((root + "/crowded").c_str());
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The increment comes first in the condition, so every entry is counted whatever its name, and
    // the 128th is still inside the limit.
    if (++position <= 128 && name == "film.mp4") within = true;
  }
  ::closedir(listing);
  const auto crowded = resolve_media_path(root + "/crowded", &no_fields).value();
  EXPECT_EQ(crowded.has_value(), within);
}

// Holds every resolution of a path holding "hold" until released.
struct Gate {
  // Static, so it outlives each test; SetUp closes it again before the hook goes in.
  static inline std::atomic<bool> open{false};
  // Number of resolutions inside the hook right now. Tests wait on it to know that a question is
  // really running before they ask the next.
  static inline std::atomic<int> held{0};
  // Matches on part of the path, so "hold" and "hold2" both stop here while "free" passes straight
  // through.
  static void hook(const std::string& path) {
    if (path.find("hold") == std::string::npos) return;
    ++held;
    // The deadline lets a held thread go even if a failed test never opens the gate.
    const auto deadline = std::chrono::steady_clock::now() + test::wait_deadline();
    while (!open && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --held;
  }
};

// Runs the real commands against an app with the request registry and the slots installed, using
// the gate to fix which question is running when another arrives.
class MediaFolderRaces : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.app().states().manage<MediaRequestRegistry>();
    app_.app().states().manage<MediaFolderSlots>();
    root_ = stdfs::canonical(dir_.path()).string();
    for (const char* folder : {"hold", "hold2", "free"}) {
      stdfs::create_directories(root_ + "/" + folder);
      test::write_file(root_ + "/" + folder + "/clip.mp4", "1");
    }
    Gate::open = false;
    testing::set_media_resolution_hook(&Gate::hook);
  }
  // The gate opens before the hook is removed, so a resolution still held after a failed check can
  // finish.
  void TearDown() override {
    Gate::open = true;
    testing::set_media_resolution_hook(nullptr);
  }
  // Without an owner the question is anonymous: neither owner nor requestId is sent, and the id
  // argument is ignored.
  json::Value args(const std::string& folder, std::optional<std::string> owner = std::nullopt,
                   std::uint64_t id = 0) const {
    json::Value value{{"path", root_ + "/" + folder}};
    if (owner) {
      value["owner"] = *owner;
      value["requestId"] = id;
    }
    return value;
  }
  // Starts a call whose reply the log collects.
  void start(test::ReplyLog& log, std::string command, json::Value arguments) {
    app::invoke_command(app_.app(), app_.call(std::move(command), std::move(arguments), log));
  }
  // Polls once a millisecond and throws on timeout, naming what was awaited. The condition is
  // tested before the clock, so one that has come true is accepted even after the deadline.
  void wait_until(const std::function<bool()>& condition, std::string_view what) {
    const auto deadline = std::chrono::steady_clock::now() + test::wait_deadline();
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) throw test::WaitTimedOut(what, test::wait_deadline());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // A wrong number of replies becomes text too, so the comparison in the test fails and shows the
  // count.
  static std::string reply_of(test::ReplyLog& log) {
    const auto replies = log.wait_for(1, test::wait_deadline());
    return replies.size() == 1 ? test::describe(replies[0]) : "replies: " + std::to_string(replies.size());
  }
  MediaFolderSlots& slots() { return app_.app().state<MediaFolderSlots>(); }

  test::AppFixture app_;
  test::TempDir dir_;
  std::string root_;
};

TEST_F(MediaFolderRaces, OnlyTheNewestQuestionOfAPanelRuns) {
  // Owners are matched exactly: "left" and "right" are accepted below, while "Left" and "middle"
  // are refused.
  EXPECT_EQ(app_.run("resolve_media_folder", args("free", "Left", 1)), "err Invalid media request owner");
  // An owner without a requestId is an error, not an anonymous question.
  EXPECT_EQ(app_.run("resolve_media_folder", {{"path", root_}, {"owner", "left"}}),
            "err Incomplete media request identity");
  EXPECT_EQ(app_.run("cancel_media_folder", {{"owner", "middle"}, {"requestId", 1}}), "err Invalid media request owner");

  // 5 then 4: 5 keeps running, 4 answers null at once.
  test::ReplyLog five;
  start(five, "resolve_media_folder", args("hold", "left", 5));
  // Question 5 must be registered and running before 4 is asked, otherwise 4 could count as the
  // newest.
  wait_until([] { return Gate::held == 1; }, "question 5 to run");
  // Asks for the ungated folder, so a null here can come from the older id alone and not from the
  // gate.
  EXPECT_EQ(app_.run("resolve_media_folder", args("free", "left", 4)), "ok null");
  Gate::open = true;
  EXPECT_TRUE(reply_of(five).starts_with(R"(ok {"media_type":"movie","title":"hold")"));

  // 5 twice: the first becomes obsolete, the second runs.
  Gate::open = false;
  test::ReplyLog first;
  start(first, "resolve_media_folder", args("hold", "right", 5));
  // The count is back at zero by now, because question 5 left the hook before it replied; 1
  // therefore means the new question.
  wait_until([] { return Gate::held == 1; }, "the first question 5 to run");
  EXPECT_TRUE(app_.run("resolve_media_folder", args("free", "right", 5)).starts_with("ok {"));
  Gate::open = true;
  EXPECT_EQ(reply_of(first), "ok null");

  // A cancel reaches the same id and not a newer one.
  EXPECT_EQ(app_.run("cancel_media_folder", {{"owner", "right"}, {"requestId", 9}}), "ok null");
  EXPECT_EQ(app_.run("resolve_media_folder", args("free", "right", 9)), "ok null");
  EXPECT_TRUE(app_.run("resolve_media_folder", args("free", "right", 10)).starts_with("ok {"));
  // An anonymous question has no id to compare, so the ids already used by the panels don't affect
  // it.
  EXPECT_TRUE(app_.run("resolve_media_folder", args("free")).starts_with("ok {"));
}

TEST_F(MediaFolderRaces, QuiesceWaitsForRunningResolutionsAndHoldsBackLaterOnes) {
  test::ReplyLog identified, anonymous, quiesce, later;
  start(identified, "resolve_media_folder", args("hold", "left", 1));
  start(anonymous, "resolve_media_folder", args("hold2"));
  // With both slots taken, the quiesce has to queue.
  wait_until([] { return Gate::held == 2; }, "both resolutions to run");
  start(quiesce, "quiesce_media_folders", json::Value::object());
  // The quiesce must be in the queue before the later question starts, or the order under test
  // would be left to chance.
  wait_until([this] { return slots().waiting() == 1; }, "the quiesce to wait for both slots");
  // Asked after the quiesce, served after it: a waiter for two holds back the rest.
  start(later, "resolve_media_folder", args("free", "right", 1));
  wait_until([this] { return slots().waiting() == 2; }, "the later question to queue");
  EXPECT_TRUE(quiesce.outcomes().empty());
  Gate::open = true;
  // The quiesce made this identified question obsolete while it was held, so its finished work is
  // dropped. The anonymous one can't be made obsolete and still delivers its item.
  EXPECT_EQ(reply_of(identified), "ok null");
  EXPECT_TRUE(reply_of(anonymous).starts_with(R"(ok {"media_type":"movie","title":"hold2")"));
  EXPECT_EQ(reply_of(quiesce), "ok null");
  // Registered while the quiesce waited, so made obsolete by its second pass.
  EXPECT_EQ(reply_of(later), "ok null");
  // The slots are given back after the quiesce, so a new question runs normally.
  EXPECT_TRUE(app_.run("resolve_media_folder", args("free", "right", 2)).starts_with("ok {"));
}

}  // namespace media_folder_test
}  // namespace tx::media
