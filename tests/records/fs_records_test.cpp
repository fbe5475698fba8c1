// The replies of the folder listings, drives, navigation, watches and the
// file-access facility as the interface receives them, and the pick of the
// highest-scored entry.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "desktop/path_input_records.h"
#include "fs/drive_records.h"
#include "fs/listing_records.h"
#include "fs/navigation_records.h"
#include "fs/pick_entry_with_highest_key.h"
#include "fs/watch_records.h"
#include "json/json.h"
#include "records/file_access_records.h"

namespace tx::fs {
namespace {

// The text is produced when the row is built, so a table can mix record types while the check
// stays one plain string comparison.
struct WriteCase {
  const char* what;
  std::string written;
  std::string_view expected;
};

// The span borrows the rows, so tables of different lengths can share the loop without copying. A
// failure is reported at the line in here, and the trace tells which row it was.
void expect_written(std::span<const WriteCase> cases) {
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.written, c.expected);
  }
}

TEST(FsRecords, ListingRecords) {
  // The precise time, the link target and the cloud status are unset and must appear as null, with
  // their keys kept.
  const DirectoryEntry plain{
      .name = "a.txt", .size = 12, .modified = "2024-05-06 07:08", .attributes = "RHA"};
  const DirectoryEntry link{.name = "l",
                            .is_dir = true,
                            .modified = "2024-05-06 07:08",
                            .modified_precise = "2024-05-06 07:08:09.123",
                            .is_symlink = true,
                            .symlink_target = "/t",
                            .cloud_status = "cloud-folder"};
  FolderTreeNode root{.name = "r", .path = "/r", .size = 7, .is_dir = true};
  // The child list is optional, and the two children show the difference: the file has none,
  // written as null, while the empty folder has a list without elements, written as []. The
  // children are nested records in the same form as the root.
  root.children = std::vector<FolderTreeNode>{
      {.name = "f", .path = "/r/f", .size = 7},
      {.name = "e", .path = "/r/e", .is_dir = true, .children = std::vector<FolderTreeNode>{}},
  };
  const WriteCase cases[] = {
      {"entry with every optional empty", json::to_text(plain),
       R"({"name":"a.txt","is_dir":false,"size":12,"modified":"2024-05-06 07:08",)"
       R"("modified_precise":null,"attributes":"RHA","is_symlink":false,"symlink_target":null,)"
       R"("cloud_status":null})"},
      {"entry with every optional set", json::to_text(link),
       R"({"name":"l","is_dir":true,"size":0,"modified":"2024-05-06 07:08",)"
       R"("modified_precise":"2024-05-06 07:08:09.123","attributes":"","is_symlink":true,)"
       R"("symlink_target":"/t","cloud_status":"cloud-folder"})"},
      {"pin entry nests the item",
       json::to_text(LocalPinEntry{.path = "/p", .item = {.name = "p"}}),
       R"({"path":"/p","item":{"name":"p","is_dir":false,"size":0,"modified":"",)"
       R"("modified_precise":null,"attributes":"","is_symlink":false,"symlink_target":null,)"
       R"("cloud_status":null}})"},
      {"tree: no child list is null, an empty one is []", json::to_text(root),
       R"({"name":"r","path":"/r","size":7,"is_dir":true,"children":[)"
       R"({"name":"f","path":"/r/f","size":7,"is_dir":false,"children":null},)"
       R"({"name":"e","path":"/r/e","size":0,"is_dir":true,"children":[]}]})"},
  };
  expect_written(cases);
}

TEST(FsRecords, DriveRecords) {
  // The USB drive is inserted first but expected second. The keys are written in sorted order,
  // where "/" comes before "/media/usb".
  const DriveDetailsReply details{
      {"/media/usb", {.label = "USB", .drive_type = DriveType::Removable}},
      {"/", {.label = "root", .drive_type = DriveType::Ssd}}};
  // JSON has no NaN, so the wear value must become null, the same as the unset temperature. The
  // read errors are a known 0 and stay 0, which keeps them apart from the unset write errors.
  const DriveStats unknown_health{.model = "M",
                                  .health_status = "Healthy",
                                  .wear_percentage = std::numeric_limits<double>::quiet_NaN(),
                                  .power_on_hours = 1200.5,
                                  .read_errors = 0,
                                  .file_system = "ext4",
                                  .allocation_unit_size = 4096};
  const WriteCase cases[] = {
      {"drive carries its mount point under `letter`",
       json::to_text(DriveInfo{.letter = "/",
                               .label = "root",
                               .total_space = 100,
                               .free_space = 40,
                               .drive_type = DriveType::Fixed}),
       R"({"letter":"/","label":"root","total_space":100,"free_space":40,"drive_type":"fixed"})"},
      {"details keyed by mount point", json::to_text(details),
       R"({"/":{"label":"root","drive_type":"ssd"},)"
       R"("/media/usb":{"label":"USB","drive_type":"removable"}})"},
      {"stats: absent and non-finite numbers are null", json::to_text(unknown_health),
       R"({"model":"M","media_type":"","health_status":"Healthy","temperature_celsius":null,)"
       R"("wear_percentage":null,"power_on_hours":1200.5,"read_errors":0,"write_errors":null,)"
       R"("bus_type":"","file_system":"ext4","allocation_unit_size":4096,"query_status":"",)"
       R"("reliability_status":""})"},
  };
  expect_written(cases);

  // All the kinds go into one string, so a single comparison covers their spelling. The quotes
  // that each text brings along keep them apart.
  std::string names;
  for (DriveType type :
       {DriveType::Removable, DriveType::Fixed, DriveType::Network, DriveType::Cdrom,
        DriveType::Ramdisk, DriveType::Unknown, DriveType::Ssd}) {
    names += json::to_text(type);
  }
  EXPECT_EQ(names, R"("removable""fixed""network""cdrom""ramdisk""unknown""ssd")");
}

TEST(FsRecords, NavigationAndWatchRecords) {
  std::string kinds;
  for (NavigationTargetKind kind :
       {NavigationTargetKind::Directory, NavigationTargetKind::File, NavigationTargetKind::Missing,
        NavigationTargetKind::Inaccessible, NavigationTargetKind::AuthenticationRequired,
        NavigationTargetKind::Invalid}) {
    // A space follows each kind, the last one included, so the expected text ends with a space as
    // well.
    kinds += json::to_text(kind) + ' ';
  }
  EXPECT_EQ(kinds,
            R"("directory" "file" "missing" "inaccessible" "authentication_required" "invalid" )");

  // The expansion writes `missingVariables` while the change event writes `new_path`, so the key
  // style depends on the record. A change without a new path keeps that key with null. The rename
  // leaves size, time and attributes unset, and they are written as 0 and empty strings.
  const WriteCase cases[] = {
      {"path expansion",
       json::to_text(desktop::PathInputExpansion{.path = "/home/u/%NOPE%", .missing_variables = {"NOPE"}}),
       R"({"path":"/home/u/%NOPE%","missingVariables":["NOPE"]})"},
      {"change without a new path",
       json::to_text(FileChangeEvent{.kind = FileChangeKind::Create,
                                     .path = "/a",
                                     .size = 3,
                                     .modified = "2024-01-02 03:04:05",
                                     .attributes = "A"}),
       R"({"kind":"create","path":"/a","new_path":null,"is_dir":false,"size":3,)"
       R"("modified":"2024-01-02 03:04:05","attributes":"A"})"},
      {"rename",
       json::to_text(FileChangeEvent{
           .kind = FileChangeKind::Rename, .path = "/a", .new_path = "/b", .is_dir = true}),
       R"({"kind":"rename","path":"/a","new_path":"/b","is_dir":true,"size":0,"modified":"",)"
       R"("attributes":""})"},
  };
  expect_written(cases);
}

TEST(FsRecords, FileAccessFacilityRecords) {
  // The numbers are written in decimal: 0x21 is 33, and octal 0100644 is 32768 + 420 = 33188. The
  // modification time is far above the 32-bit range. The numeric fields left unset here, such as
  // the inode, must come out as null and not as 0.
  const records::FileStat stat{.is_file = true,
                               .size = 5,
                               .mtime = 1700000000000,
                               .readonly = true,
                               .file_attributes = 0x21,
                               .mode = 0100644,
                               .uid = 1000};
  const WriteCase cases[] = {
      {"status keeps the spelling `fileAttribues`", json::to_text(stat),
       R"({"isFile":true,"isDirectory":false,"isSymlink":false,"size":5,"mtime":1700000000000,)"
       R"("atime":null,"birthtime":null,"readonly":true,"fileAttribues":33,"dev":null,"ino":null,)"
       R"("mode":33188,"nlink":null,"uid":1000,"gid":null,"rdev":null,"blksize":null,)"
       R"("blocks":null})"},
      {"directory entry",
       json::to_text(records::FileAccessEntry{.name = "d", .is_directory = true}),
       R"({"name":"d","isDirectory":true,"isFile":false,"isSymlink":false})"},
  };
  expect_written(cases);
}

TEST(FsRecords, PickEntryWithHighestKey) {
  // `winner` is a position in `scores`, so it can tell equal scores apart where the score itself
  // could not.
  struct Case {
    std::vector<std::int32_t> scores;
    std::size_t winner;
  };
  // In the first row positions 1 and 2 tie at 9, and 2 is expected. The last row uses both ends of
  // the signed range, whose difference does not fit 32 bits, so scores have to be compared
  // directly and not by subtraction.
  const Case cases[] = {
      {{5, 9, 9}, 2},  // equal scores: the later one wins
      {{-3, -7}, 0},   // scores compare as signed numbers
      {{4}, 0},
      {{std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), 0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.scores));
    std::vector<ScoredEntry<std::size_t>> others;
    // Starts at 1 because position 0 is handed over as the separate first entry. The function thus
    // has at least one candidate even when the list is empty, as in the row {4}. Each row needs at
    // least one score.
    for (std::size_t index = 1; index < c.scores.size(); ++index)
      others.emplace_back(c.scores[index], index);
    const auto best = pick_entry_with_highest_key<std::size_t>({c.scores[0], 0}, std::move(others));
    // The payload is the original position, so it identifies the entry that won.
    EXPECT_EQ(best.second, c.winner);
    EXPECT_EQ(best.first, c.scores[c.winner]);
  }
}

TEST(FsRecords, PickEntryReleasesTheLosers) {
  auto first = std::make_shared<int>(1);
  auto loser = std::make_shared<int>(2);
  auto winner = std::make_shared<int>(3);
  // Weak pointers observe the objects without keeping them alive. They must be taken before the
  // moves below, which leave the shared pointers empty.
  const std::weak_ptr<int> watch_first = first, watch_loser = loser;
  std::vector<ScoredEntry<std::shared_ptr<int>>> others;
  // Moved and not copied: a second owner left in this test would keep the object alive and make
  // the checks at the end fail.
  others.emplace_back(0, std::move(loser));
  others.emplace_back(10, std::move(winner));
  // The scores are 5 for the first entry, then 0 and 10. The first entry beats one rival and is
  // then replaced, so both ways of losing occur: being passed over and being displaced.
  const auto best =
      pick_entry_with_highest_key<std::shared_ptr<int>>({5, std::move(first)}, std::move(others));
  EXPECT_EQ(*best.second, 3);
  // `others` is still in scope here, so the losing entries must have been released by the call
  // itself and not later by the destructor of the vector.
  EXPECT_TRUE(watch_first.expired());
  EXPECT_TRUE(watch_loser.expired());
}

}  // namespace
}  // namespace tx::fs
