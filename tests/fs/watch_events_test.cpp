// What a watched folder's changes send to the windows: the events, their
// payloads, the names that are ignored and the artwork rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "fs/watch_events.h"
#include "fs/watch_test_events.h"
#include "fs/watcher_state.h"
#include "json/json.h"
#include "shell/headless_shell.h"
#include "test_support/app_fixture.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx::fs {
namespace {

namespace stdfs = std::filesystem;
using platform::ChangeKind;
using platform::FolderChange;
using platform::ModifiedKind;
using platform::NameChangeMode;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Makes real changes in a temporary folder, or builds change records by hand, and checks what
// reaches the headless shell. Tests on the fixture put existing items in place, start a watch
// through the command, make their changes and create a sentinel last. Waiting for the sentinel's
// event shows that the earlier changes have been dealt with, so a silent change can be told from a
// late one. The tests without the fixture call the mapping functions directly and need no waiting.
class WatchEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    // The watcher state has to be managed before a test runs the watch command, and the root has
    // to exist before files can be put in it.
    fixture_.app().states().manage<WatcherState>();
    stdfs::create_directory(root_);
  }
  void watch(bool recursive, bool artwork_only = false) {
    // Whatever a test creates before this call is expected to send no event. That is how it sets
    // up items to delete or rename without extra creations in the result.
    ASSERT_EQ(fixture_.run("watch_directory", {{"path", root_.string()},
                                               {"recursive", recursive},
                                               {"token", 1},
                                               {"artworkOnly", artwork_only}}),
              "ok null");
  }
  std::string in(const std::string& relative) const { return (root_ / relative).string(); }
  // The event lines up to the sentinel file's creation, which ends every case.
  std::vector<std::string> lines_until_sentinel() {
    test::write_file(root_ / "sentinel", "");
    // The wait returns all events so far, or gives up after ten seconds with whatever has come, so
    // the list may lack the sentinel or be empty.
    auto lines = test::event_lines(test::wait_for_change_of(fixture_.shell(), in("sentinel")));
    EXPECT_FALSE(lines.empty());
    // The last line is taken to be the sentinel's creation, so a test lists only its own changes.
    // The check is needed because pop_back on an empty vector is undefined.
    if (!lines.empty()) lines.pop_back();
    return lines;
  }

  // The order of these members matters: root_ is built from dir_, and since destruction runs in
  // reverse, the fixture goes before the folder it watches.
  test::TempDir dir_;
  stdfs::path root_ = dir_.path() / "Music";
  test::AppFixture fixture_;
};

TEST_F(WatchEvents, TemporaryAndIndexFilesSendNothing) {
  watch(false);
  // The first seven names are ignored, whatever the case of the extension (notes.TMP, list.Bak).
  // The last three are near misses that must be reported: a longer extension, and two bare names
  // without a dot.
  for (const auto* name : {"~$Budget.xlsx", "notes.TMP", "list.Bak", "config.old", "Thumbs.db", "desktop.ini",
                           ".DS_Store", "a.tmp2", "tmp", "old"}) {
    test::write_file(root_ / name, "");
  }
  EXPECT_THAT(lines_until_sentinel(),
              ElementsAre("create " + in("a.tmp2"), "create " + in("tmp"), "create " + in("old")));
}

TEST_F(WatchEvents, PayloadsOfCreationDeletionAndRename) {
  // Both files exist before the watch, so the first event is the creation of Album and not theirs.
  test::write_file(root_ / "gone.txt", "data");
  test::write_file(root_ / "a.txt", "");
  watch(false);
  stdfs::create_directory(root_ / "Album");
  stdfs::remove(root_ / "gone.txt");
  stdfs::rename(root_ / "a.txt", root_ / "b.txt");
  // The sentinel is written by hand here because the test needs whole payloads, which
  // lines_until_sentinel reduces to kind and path.
  test::write_file(root_ / "sentinel", "");
  const auto seen = test::wait_for_change_of(fixture_.shell(), in("sentinel"));
  std::vector<std::string> payloads;
  for (const auto& event : seen) payloads.push_back(event.payload.dump());
  // Four events: Album created, gone.txt deleted, b.txt renamed, sentinel created. It must be an
  // ASSERT, as the lines below index into the lists.
  ASSERT_EQ(payloads.size(), 4u) << ::testing::PrintToString(payloads);

  const auto folder = seen[0].payload;
  EXPECT_EQ(folder["kind"], "create");
  EXPECT_EQ(folder["is_dir"], true);
  // The time differs from run to run, so only the length of its text is checked.
  EXPECT_EQ(folder["modified"].get<std::string>().size(), 19u) << folder.dump();
  // The file held four bytes, but it no longer exists when it is described, so size is 0 and the
  // time and attributes are empty. With nothing variable left, the whole payload can be compared.
  EXPECT_EQ(payloads[1], json::Value({{"kind", "delete"}, {"path", in("gone.txt")}, {"new_path", nullptr},
                                      {"is_dir", false}, {"size", 0}, {"modified", ""}, {"attributes", ""}})
                             .dump());
  // One event for the new name only; a flat watch reports no artwork.
  EXPECT_EQ(seen[2].event, "file-system-change");
  EXPECT_EQ(seen[2].payload["kind"], "rename");
  EXPECT_EQ(seen[2].payload["path"], in("b.txt"));
  EXPECT_TRUE(seen[2].payload["new_path"].is_null());
}

TEST_F(WatchEvents, RenamedArtworkOneFolderDownSendsItsOldNameFirst) {
  stdfs::create_directories(root_ / "Album" / "Disc 1");
  // Only the first file is an image exactly one folder below the root. The second lies two folders
  // down and the third is no image, so their renames send no artwork line.
  for (const auto* name : {"Album/cover.JPG", "Album/Disc 1/cover.jpg", "Album/notes.txt"}) {
    test::write_file(root_ / name, "");
  }
  watch(true);
  stdfs::rename(root_ / "Album" / "cover.JPG", root_ / "Album" / "front.jpg");
  stdfs::rename(root_ / "Album" / "Disc 1" / "cover.jpg", root_ / "Album" / "Disc 1" / "front.jpg");
  stdfs::rename(root_ / "Album" / "notes.txt", root_ / "Album" / "liner.txt");
  // The artwork line carries the old path and comes directly before the rename line with the new
  // one.
  EXPECT_THAT(lines_until_sentinel(),
              ElementsAre("artwork " + in("Album/cover.JPG"), "rename " + in("Album/front.jpg"),
                          "rename " + in("Album/Disc 1/front.jpg"), "rename " + in("Album/liner.txt")));
}

TEST_F(WatchEvents, ArtworkOnlyKeepsTheTopLevelAndArtworkCandidates) {
  watch(true, /*artwork_only=*/true);
  test::write_file(root_ / "x.mp3", "");
  stdfs::create_directory(root_ / "Album");
  // Wait for the folder's watch, so its items are not found by the walk.
  test::wait_for_change_of(fixture_.shell(), in("Album"));
  test::write_file(root_ / "Album" / "folder.webp", "");
  test::write_file(root_ / "Album" / "track.flac", "");
  stdfs::create_directory(root_ / "Album" / "Disc");
  test::write_file(root_ / "Album" / "Disc" / "deep.jpg", "");
  // Items directly in the root are reported whatever they are, which also lets the sentinel
  // through. Below it, track.flac is no image, Disc is a folder and deep.jpg lies too deep, so
  // folder.webp alone remains.
  EXPECT_THAT(lines_until_sentinel(), ElementsAre("create " + in("x.mp3"), "create " + in("Album"),
                                                  "create " + in("Album/folder.webp")));
}

TEST(WatchEventPaths, AttributesAndKindsFollowTheItemNow) {
  test::TempDir dir;
  const auto hidden = dir.path() / ".secret";
  test::write_file(hidden, "12345");
  // Without any write permission the file counts as read-only (R), and its leading dot makes it
  // hidden (H), hence "RH" below.
  stdfs::permissions(hidden, stdfs::perms::owner_read | stdfs::perms::group_read);
  const auto change = [](std::string path) {
    FolderChange made;
    made.kind = ChangeKind::Modified;
    made.paths = {std::move(path), "/second"};
    return made;
  };
  const auto file = describe_changed_path(FileChangeKind::Modify, change(hidden.string()), 0);
  EXPECT_EQ(file.attributes, "RH");
  EXPECT_EQ(file.size, 5u);
  // The expected time is read from the same file, so the test depends on neither the clock nor the
  // time zone.
  struct stat info {};
  ASSERT_EQ(::stat(hidden.c_str(), &info), 0);
  EXPECT_EQ(file.modified, format_modified_seconds(info.st_mtim.tv_sec));
  const auto folder = describe_changed_path(FileChangeKind::Rename, change(dir.path().string()), 0);
  EXPECT_TRUE(folder.is_dir);
  EXPECT_EQ(folder.attributes, "");
  EXPECT_EQ(folder.new_path, "/second");  // a change that carries both names
  // A path that no longer exists still gives a description, with zero and empty fields instead of
  // an error.
  const auto missing = describe_changed_path(FileChangeKind::Modify, change("/no/such/item"), 0);
  EXPECT_FALSE(missing.is_dir);
  EXPECT_EQ(missing.size, 0u);
  EXPECT_EQ(missing.modified, "");
}

TEST(WatchEventKinds, EachChangeKindMapsToOneEventKindOrNone) {
  const struct {
    ChangeKind kind;
    ModifiedKind modified;
    NameChangeMode mode;
    // No value means that the change sends nothing, as for the old-name half of a rename: the
    // new-name half already gives the one rename event.
    std::optional<FileChangeKind> expected;
  } cases[] = {
      {ChangeKind::Created, ModifiedKind::Unspecified, NameChangeMode::Unspecified, FileChangeKind::Create},
      {ChangeKind::Removed, ModifiedKind::Unspecified, NameChangeMode::Unspecified, FileChangeKind::Delete},
      {ChangeKind::Modified, ModifiedKind::Content, NameChangeMode::Unspecified, FileChangeKind::Modify},
      {ChangeKind::Modified, ModifiedKind::Metadata, NameChangeMode::Unspecified, FileChangeKind::Modify},
      {ChangeKind::Modified, ModifiedKind::Name, NameChangeMode::NewName, FileChangeKind::Rename},
      {ChangeKind::Modified, ModifiedKind::Name, NameChangeMode::BothNames, FileChangeKind::Rename},
      {ChangeKind::Modified, ModifiedKind::Name, NameChangeMode::OldName, std::nullopt},
      {ChangeKind::Modified, ModifiedKind::Name, NameChangeMode::Other, FileChangeKind::Modify},
      {ChangeKind::Access, ModifiedKind::Unspecified, NameChangeMode::Unspecified, std::nullopt},
      {ChangeKind::Other, ModifiedKind::Unspecified, NameChangeMode::Unspecified, std::nullopt},
  };
  for (const auto& c : cases) {
    FolderChange change;
    change.kind = c.kind;
    change.modified = c.modified;
    change.name_mode = c.mode;
    // The message prints the three enum values as numbers, which identifies the failing row.
    EXPECT_EQ(change_event_kind(change), c.expected)
        << static_cast<int>(c.kind) << " " << static_cast<int>(c.modified) << " " << static_cast<int>(c.mode);
  }
}

TEST(WatchEventHandling, ErrorsAndChangesWithoutPathsSendNothing) {
  shell::HeadlessShell shell({}, /*record_events=*/true);
  const WatchEventContext context{&shell, "/music", /*artwork_only=*/true, /*recursive=*/true};
  handle_watch_event(context, fail_text(ErrorKind::TooLarge, "lost"));
  // A change without paths must send nothing under either context, with the artwork rules on or
  // off.
  FolderChange empty;
  empty.kind = ChangeKind::Created;
  handle_watch_event(context, empty);
  handle_watch_event(WatchEventContext{&shell, "/music", false, false}, empty);
  FolderChange elsewhere;
  elsewhere.kind = ChangeKind::Created;
  // The first path shares only its leading letters with /music, and the second begins with /music/
  // but leaves it through "..". A plain prefix comparison would get both wrong.
  elsewhere.paths = {"/musical/x.mp3", "/music/../other/y.mp3"};
  handle_watch_event(context, elsewhere);
  EXPECT_TRUE(shell.recorded_events().empty());
}

TEST(WatchEventHandling, ArtworkCandidatesAreImagesOneFolderBelowTheRoot) {
  // The rows cover a root with a trailing slash, extensions in mixed case, an image type that does
  // not count (gif), a name that is nothing but an extension, wrong depths, another root, and a
  // name that is not valid UTF-8 yet still counts.
  const struct {
    std::string root;
    std::string path;
    bool candidate;
  } cases[] = {
      {"/m", "/m/Album/cover.JPG", true},  {"/m/", "/m/Album/a.jpeg", true},
      {"/m", "/m/A/b.Png", true},          {"/m", "/m/A/b.bmp", true},
      {"/m", "/m/A/b.WEBP", true},         {"/m", "/m/A/b.gif", false},
      {"/m", "/m/A/.jpg", false},          {"/m", "/m/cover.jpg", false},
      {"/m", "/m/A/B/cover.jpg", false},   {"/m", "/n/A/cover.jpg", false},
      {"/m", "/m/A/b.jpg.txt", false},     {"/m", "/m/A/\xff.jpg", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_folder_artwork_candidate(c.root, c.path), c.candidate) << c.path;
}

}  // namespace
}  // namespace tx::fs
