// The Trash: the .trashinfo text, which trash an item goes to, the
// files/ and info/ pair a trashed item leaves, what the desktop's own tool
// reads from it, and that an item the trash cannot take stays where it is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/mount_table.h"
#include "platform/trash.h"
#include "test_support/environment_override.h"
#include "test_support/files.h"
#include "test_support/private_mounts.h"
#include "test_support/temp_dir.h"

namespace tx::platform {
namespace {

namespace fs = std::filesystem;

// Checks the text of .trashinfo files and then move_to_trash on real files, from choosing a trash
// to the files/ and info/ pair it leaves. HomeTrashTest keeps the data folder beside the items, so
// they go to the home trash; stamp_of and expect_same show that mode and times survive the move.
// The VolumeTrash tests mount file systems in a private namespace, gather what happened into one
// string there, and compare it once outside.
TEST(TrashInfo, PathsArePercentEncodedAndDatesAreLocal) {
  // Encoding goes byte by byte: é is the two bytes C3 A9 and becomes %C3%A9, and a lone FF, which
  // is not valid UTF-8, still becomes %FF. Slashes stay, and a newline becomes %0A, so a name
  // cannot break the line it is written on.
  const std::pair<std::string, std::string> cases[] = {
      {"/home/u/plain-name_1.txt~", "/home/u/plain-name_1.txt~"},
      {"/home/u/a b%c", "/home/u/a%20b%25c"},
      {"/x/\xC3\xA9t\xC3\xA9:#?&+=", "/x/%C3%A9t%C3%A9%3A%23%3F%26%2B%3D"},
      {"rel/\xFF\n", "rel/%FF%0A"},
  };
  for (const auto& [path, encoded] : cases) EXPECT_EQ(percent_encode_trash_path(path), encoded);
  std::tm when{};
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 1 must come out as 2024-02.
  when.tm_year = 2024 - 1900;
  when.tm_mon = 1;
  when.tm_mday = 9;
  when.tm_hour = 7;
  when.tm_min = 5;
  when.tm_sec = 3;
  // The path is expected already encoded: %20 stays as it is and does not become %2520. Each date
  // part is padded to two digits.
  EXPECT_EQ(trash_info_text("/a%20b", when),
            "[Trash Info]\nPath=/a%20b\nDeletionDate=2024-02-09T07:05:03\n");
}

// What a rename must leave unchanged on an item: its mode and its two times.
struct Stamp {
  mode_t mode = 0;
  timespec modified{};
  timespec accessed{};
};

Stamp stamp_of(const fs::path& path) {
  struct stat info {};
  // ASSERT_EQ cannot be used in a function that returns a value, so after a failed lstat the test
  // goes on with a zeroed stamp.
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return {info.st_mode, info.st_mtim, info.st_atim};
}

void expect_same(const Stamp& a, const Stamp& b) {
  EXPECT_EQ(a.mode, b.mode);
  EXPECT_EQ(a.modified.tv_sec, b.modified.tv_sec);
  EXPECT_EQ(a.modified.tv_nsec, b.modified.tv_nsec);
  // Access times are compared to the second only, modification times to the nanosecond.
  EXPECT_EQ(a.accessed.tv_sec, b.accessed.tv_sec);
}

// A user whose data folder is on the items' file system, so the home trash
// takes them.
class HomeTrashTest : public ::testing::Test {
 protected:
  HomeTrashTest() {
    fs::create_directories(dir_.path() / "work" / "folder");
    test::write_file(dir_.path() / "work" / "report 1.txt", "content");
    test::write_file(dir_.path() / "work" / "folder" / "inner", "x");
    ::chmod((dir_.path() / "work" / "report 1.txt").c_str(), 0640);
    // utimensat takes the access time first and the modification time second. They are set after
    // the file is written, since writing would change them.
    const timespec times[2] = {{1'600'000'000, 123'456'789}, {1'500'000'000, 987'654'321}};
    ::utimensat(AT_FDCWD, (dir_.path() / "work" / "report 1.txt").c_str(), times, 0);
  }
  fs::path work(const char* name) const { return dir_.path() / "work" / name; }
  fs::path trash() const { return dir_.path() / "data" / "Trash"; }
  // The mount table is read anew for each item, so it matches the mounts at the time of the call.
  Result<TrashedItem> trash_item(const fs::path& item) {
    return move_to_trash(item.string(), read_mount_table().value(), environment_);
  }

  // Must stay above environment_, whose initializer uses it: members are initialized in the order
  // they are declared.
  test::TempDir dir_;
  TrashEnvironment environment_{dir_.path() / "data", ::getuid()};
};

TEST_F(HomeTrashTest, ATrashedItemLeavesAFilesAndInfoPair) {
  const Stamp before = stamp_of(work("report 1.txt"));
  const auto trashed = trash_item(work("report 1.txt"));
  ASSERT_TRUE(trashed) << trashed.error().text();
  EXPECT_TRUE(trashed->trash.home);
  EXPECT_EQ(trashed->trash.path, trash().string());
  EXPECT_EQ(trashed->name, "report 1.txt");
  EXPECT_FALSE(fs::exists(work("report 1.txt")));
  expect_same(stamp_of(trash() / "files" / "report 1.txt"), before);
  const std::string info = test::read_file(trash() / "info" / "report 1.txt.trashinfo");
  // The info file records the real path, so links on the way to the temporary folder must be
  // resolved before comparing.
  const std::string real_work = fs::canonical(dir_.path() / "work").string();
  EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + percent_encode_trash_path(real_work) +
                               "/report%201.txt\nDeletionDate="))
      << info;
  EXPECT_EQ(fs::status(trash()).permissions(), fs::perms::owner_all);

  // A restore is a rename back: mode and times come along.
  fs::rename(trash() / "files" / "report 1.txt", work("report 1.txt"));
  // Stamps are compared before the content is read, because reading the file may move its access
  // time.
  expect_same(stamp_of(work("report 1.txt")), before);
  EXPECT_EQ(test::read_file(work("report 1.txt")), "content");
}

TEST_F(HomeTrashTest, TakenNamesGetANumberAndFoldersGoWhole) {
  // The three rounds take the names again, again.2 and again.3: the first has no number and
  // counting starts at 2.
  for (int round = 0; round < 3; ++round) {
    fs::create_directories(work("again"));
    test::write_file(work("again") / "inner", std::to_string(round));
    ASSERT_TRUE(trash_item(work("again")));
  }
  // A leftover in files/ without its info is never overwritten either.
  test::write_file(trash() / "files" / "again.4", "orphan");
  fs::create_directories(work("again"));
  const auto fourth = trash_item(work("again"));
  ASSERT_TRUE(fourth);
  // again.4 is taken in files/ alone, which is enough to pass it over, so the next free name is
  // again.5.
  EXPECT_EQ(fourth->name, "again.5");
  EXPECT_EQ(test::names_in(trash() / "files"),
            (std::vector<std::string>{"again", "again.2", "again.3", "again.4", "again.5"}));
  // The orphan has no entry here. again.trashinfo comes last because digits sort before the letter
  // t.
  EXPECT_EQ(test::names_in(trash() / "info"),
            (std::vector<std::string>{"again.2.trashinfo", "again.3.trashinfo",
                                      "again.5.trashinfo", "again.trashinfo"}));
  // The third round wrote "2", so each folder kept its own content under its own number.
  EXPECT_EQ(test::read_file(trash() / "files" / "again.3" / "inner"), "2");
}

TEST_F(HomeTrashTest, WhatCannotBeTrashedFailsAndStays) {
  // The trash itself cannot go into itself; nothing is left in info/.
  ASSERT_TRUE(trash_item(work("folder")));
  // The item trashed just before has already created the trash, so this move is refused for its
  // target and not for a missing source.
  const auto into_itself = trash_item(trash());
  ASSERT_FALSE(into_itself);
  EXPECT_TRUE(fs::is_directory(trash() / "files" / "folder"));
  EXPECT_EQ(test::names_in(trash() / "info"), std::vector<std::string>{"folder.trashinfo"});

  const auto missing = trash_item(work("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
  EXPECT_EQ(test::names_in(trash() / "info"), std::vector<std::string>{"folder.trashinfo"});
}

// What the desktop's own tool reads from our trash, and restores from it.
TEST_F(HomeTrashTest, TheDesktopToolListsAndRestoresWhatWeTrashed) {
  if (::access("/usr/bin/gio", X_OK) != 0 || ::access("/usr/bin/dbus-run-session", X_OK) != 0)
    GTEST_SKIP() << "gio or dbus-run-session is not installed";
  const Stamp before = stamp_of(work("report 1.txt"));
  ASSERT_TRUE(trash_item(work("report 1.txt")));
  // Set before the commands run, because child processes inherit the environment and gio looks for
  // the home trash under XDG_DATA_HOME. trash_item does not depend on it, as its data folder is
  // passed in.
  const test::EnvironmentOverride data_home("XDG_DATA_HOME", (dir_.path() / "data").string());
  const test::EnvironmentOverride home("HOME", dir_.path().string());
  const auto run = [](const std::string& command) {
    std::string out;
    // Each command gets a message bus of its own, which ends with it, so the tool does not talk to
    // the user's running session.
    if (FILE* pipe = ::popen(("dbus-run-session -- " + command + " 2>/dev/null").c_str(), "r")) {
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
      ::pclose(pipe);
    }
    return out;
  };
  const std::string listed = run("gio trash --list");
  // The item is known to be in the trash by now, so empty output says something about the tool and
  // not about the trash.
  if (listed.empty()) GTEST_SKIP() << "gio cannot read trash:/// here (no gvfs)";
  const std::string real_item = fs::canonical(dir_.path() / "work").string() + "/report 1.txt";
  EXPECT_EQ(listed, "trash:///report%201.txt\t" + real_item + "\n");

  run("gio trash --restore 'trash:///report%201.txt'");
  ASSERT_TRUE(fs::exists(work("report 1.txt")));
  expect_same(stamp_of(work("report 1.txt")), before);
  // Restoring must also take away the info file, or the trash would list an item it no longer
  // holds.
  EXPECT_TRUE(test::names_in(trash() / "info").empty());
}

// Items on another file system go to the trash at its top, and a file
// system that cannot hold a trash keeps its items.
TEST(VolumeTrash, ItemsOnAnotherFileSystemUseTheTrashAtItsTop) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "vol");
  fs::create_directories(dir.path() / "ro");
  // Steps that fail in here return a text in place of the report, so the comparison at the end
  // shows which one it was.
  const auto answer = test::in_private_mounts([&]() -> std::string {
    const fs::path vol = dir.path() / "vol";
    const fs::path ro = dir.path() / "ro";
    if (!test::mount_tmpfs(vol) || !test::mount_tmpfs(ro)) return "mount failed";
    fs::create_directories(vol / "sub");
    test::write_file(vol / "sub" / "a b", "1");
    // Has to be written before the remount below, which makes this file system read-only.
    test::write_file(ro / "kept", "2");
    if (::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      return "remount failed";
    // The data folder is on neither mounted file system, so a rename into the home trash is
    // impossible for both items.
    const TrashEnvironment environment{dir.path() / "data", ::getuid()};
    // Read after mounting, since an earlier table would not list the two new file systems.
    const auto mounts = read_mount_table().value();
    std::string report;
    const auto moved = move_to_trash((vol / "sub" / "a b").string(), mounts, environment);
    if (!moved) return "move: " + moved.error().text();
    const std::string own = ".Trash-" + std::to_string(::getuid());
    report += moved->trash.path == (vol / own).string() ? "own-trash " : "wrong-trash ";
    const std::string info = test::read_file(vol / own / "info" / "a b.trashinfo");
    // Cut off before the date, which differs from run to run.
    report += info.substr(0, info.find("DeletionDate=")) + "|";
    report += fs::exists(vol / own / "files" / "a b") ? "moved " : "not-moved ";
    const auto refused = move_to_trash((ro / "kept").string(), mounts, environment);
    report += refused ? "trashed" : refused.error().text();
    report += fs::exists(ro / "kept") ? " kept" : " lost";
    return report;
  });
  if (!answer) GTEST_SKIP() << "no private mount namespace here";
  // In a volume's trash the path is relative to the top of the file system, so vol/sub/a b is
  // recorded as sub/a%20b.
  EXPECT_EQ(*answer,
            "own-trash [Trash Info]\nPath=sub/a%20b\n|moved Read-only file system (os error 30) kept");
}

// An administrator's sticky .Trash takes a folder per user; one that is
// not sticky, or is a link, is passed over for .Trash-$uid.
TEST(VolumeTrash, OnlyAStickyRealDotTrashIsShared) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "vol");
  const auto answer = test::in_private_mounts([&]() -> std::string {
    const fs::path vol = dir.path() / "vol";
    std::string report;
    // Each round mounts an empty tmpfs on the same folder and unmounts it at the end, so no .Trash
    // is left over from the round before.
    for (const char* kind : {"sticky", "plain", "link"}) {
      if (!test::mount_tmpfs(vol)) return "mount failed";
      if (std::string_view(kind) == "link") {
        // The link's target is itself sticky and open to everyone, so being a link is the only
        // reason left to pass it over.
        fs::create_directory(vol / "elsewhere");
        ::chmod((vol / "elsewhere").c_str(), 01777);
        fs::create_directory_symlink("elsewhere", vol / ".Trash");
      } else {
        // The mode is set in a separate step because the umask would take bits away from one given
        // at creation.
        fs::create_directory(vol / ".Trash");
        ::chmod((vol / ".Trash").c_str(), std::string_view(kind) == "sticky" ? 01777 : 0777);
      }
      test::write_file(vol / "item", "1");
      const auto moved = move_to_trash((vol / "item").string(), read_mount_table().value(),
                                       TrashEnvironment{dir.path() / "data", ::getuid()});
      // Shown relative to the volume, so user 1000 would give .Trash/1000 for the shared folder
      // and .Trash-1000 for the user's own.
      report += std::string(kind) + ":" +
                (moved ? fs::path(moved->trash.path).lexically_relative(vol).string()
                       : moved.error().text()) +
                " ";
      ::umount(vol.c_str());
    }
    return report;
  });
  if (!answer) GTEST_SKIP() << "no private mount namespace here";
  // Taken outside the namespace, so the match also needs the user's number to be the same inside
  // it.
  const std::string uid = std::to_string(::getuid());
  EXPECT_EQ(*answer, "sticky:.Trash/" + uid + " plain:.Trash-" + uid + " link:.Trash-" + uid + " ");
}

}  // namespace
}  // namespace tx::platform
