// Exports of test device items into private folders of their own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "operations/operation_registry.h"
#include "remote/device_export.h"
#include "support/device_fixture.h"
#include "test_support/result_text.h"

namespace tx::remote {
namespace {

// Copies device items into a private local folder and checks the copy, the permissions, the
// clean-up after failures, the retry over taken names, the tokens and the sweep of old folders.
// The export root and the replaceable steps are set through free functions, outside the fixture
// object, so the constructor points the root at a temporary folder and the destructor undoes both.
// Each export gets a fresh token, and the registry can refuse exports when the application is
// closing.
class DeviceExport : public ::testing::Test {
 protected:
  DeviceExport() {
    // A subfolder that does not exist yet, so the export itself has to create the root, and its
    // permissions can be checked.
    set_device_export_root_for_testing(exports_.path() / "tx_device_exports");
    devices_.make_file("Phone", "DCIM/photo.jpg", "jpeg bytes");
  }
  ~DeviceExport() override {
    // These settings are not members and outlast the fixture. Left in place, they would send later
    // exports to a deleted folder or through lambdas whose captured variables are gone.
    set_device_export_root_for_testing(std::nullopt);
    set_device_export_seams_for_testing({});
  }

  Result<std::string> export_item(const std::string& path) {
    return export_device_item_to_local(system_device_provider(), &registry_, path, make_random_token());
  }
  // Reads the disk directly, so folders left over from failed exports are seen too.
  std::vector<std::string> export_folders() { return tx::test::names_in(exports_.path() / "tx_device_exports"); }

  device_test::TestDevices devices_;
  tx::test::TempDir exports_;
  operations::OperationRegistry registry_;
};

TEST_F(DeviceExport, EachExportIsAPrivateFolderHoldingTheCopy) {
  const std::string photo = devices_.path("Phone", {"DCIM", "photo.jpg"});
  const auto first = export_item(photo);
  const auto second = export_item(photo);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(second) << second.error().text();
  // The same source exported twice must not share a file, so the earlier copy stays as it was.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(tx::test::read_file(*first), "jpeg bytes");
  EXPECT_EQ(tx::test::read_file(*second), "jpeg bytes");
  const std::filesystem::path folder = std::filesystem::path(*first).parent_path();
  EXPECT_EQ(folder.parent_path(), exports_.path() / "tx_device_exports");
  EXPECT_TRUE(folder.filename().string().starts_with("device-export-"));
  // After the prefix come sixteen characters, one separator and sixteen more: 14 + 33 = 47
  // characters.
  EXPECT_EQ(folder.filename().string().size(), std::string("device-export-").size() + 16 + 1 + 16);
  // The word struct is needed because a function has the same name. One variable serves both
  // checks.
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // The mask leaves the permission bits without the file type; 0700 admits the owner alone. The
  // root further down must be just as private.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((exports_.path() / "tx_device_exports").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(DeviceExport, FailuresLeaveNoFolderBehind) {
  // The rows fail at different stages. The folder binds but yields no regular file, and the others
  // fail while binding. The Windows path has no "/" and so is a single segment, refused at its
  // colon, byte 58 at offset 1.
  const struct {
    std::string path;
    std::string text;
  } cases[] = {
      {devices_.path("Phone", {"DCIM"}, true), "Portable item export did not produce a regular contained file"},
      {devices_.path("Unplugged", {"DCIM", "photo.jpg"}),
       "Failed to bind source shell item: Failed to enumerate portable device items"},
      {"C:\\Users\\me\\photo.jpg",
       "Failed to bind source shell item: Invalid device segment: Invalid byte 58, offset 1."},
      {devices_.path("Phone", {"DCIM", "missing.jpg"}),
       "Failed to bind source shell item: Portable device child item not found: " +
           *decode_device_path_leaf(devices_.path("Phone", {"DCIM", "missing.jpg"}))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tx::test::result_text(export_item(c.path)), c.text) << c.path;
    // Checked inside the loop, so a leftover folder is blamed on the row that made it.
    EXPECT_TRUE(export_folders().empty()) << c.path;
  }
  // Set after the loop, because from here on exports are refused whatever their path.
  registry_.store_close_state(operations::AppCloseState::CloseCommitted);
  EXPECT_EQ(tx::test::result_text(export_item(devices_.path("Phone", {"DCIM", "photo.jpg"}))),
            "Application is closing");
  EXPECT_TRUE(export_folders().empty());
}

TEST_F(DeviceExport, TakenNamesAreRetriedSixteenTimes) {
  // The first names are taken; the sixteenth is free.
  int asked = 0;
  // The counter is raised before the remainder is taken, so the names run 1, 2, up to 15 and then
  // 16 % 16 = 0, which is the free one.
  set_device_export_seams_for_testing({.folder_name = [&] { return "device-export-" + std::to_string(++asked % 16); }});
  for (int i = 1; i <= 15; ++i)
    std::filesystem::create_directories(exports_.path() / "tx_device_exports" / ("device-export-" + std::to_string(i)));
  // The test made this root itself, so it gets the owner-only mode that the export gives a root of
  // its own.
  std::filesystem::permissions(exports_.path() / "tx_device_exports", std::filesystem::perms::owner_all);
  const auto found = export_item(devices_.path("Phone", {"DCIM", "photo.jpg"}));
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(std::filesystem::path(*found).parent_path().filename(), "device-export-0");
  // Fifteen refusals and one success; the name is asked for once in each attempt.
  EXPECT_EQ(asked, 16);
  // All sixteen taken.
  asked = 0;
  // The export above left device-export-0 behind, so now each of the sixteen names is taken.
  EXPECT_EQ(tx::test::result_text(export_item(devices_.path("Phone", {"DCIM", "photo.jpg"}))),
            "Failed to allocate a unique portable export directory");
  EXPECT_EQ(asked, 16);
}

TEST_F(DeviceExport, AFailedCleanUpIsNamedAfterTheFailure) {
  // The fixed name makes the folder in the message predictable, and the replaced removal step
  // fails with EBUSY without the need for a folder that is really in use.
  set_device_export_seams_for_testing(
      {.folder_name = [] { return std::string("device-export-x"); },
       .remove_folder = [](const std::string& folder) -> Result<void> { return fail_errno(EBUSY, folder); }});
  const std::filesystem::path folder = exports_.path() / "tx_device_exports" / "device-export-x";
  // The first cause stays in front, so the failed removal adds to it and does not hide it. EBUSY
  // is error 16 on Linux.
  EXPECT_EQ(tx::test::result_text(export_item(devices_.path("Phone", {"DCIM"}, true))),
            "Portable item export did not produce a regular contained file. Temporary export cleanup failed at " +
                folder.string() + ": Device or resource busy (os error 16)");
}

TEST_F(DeviceExport, TokensAreFortySixCharacters) {
  const std::string token = make_random_token();
  // The prefix has 14 characters and 32 hex digits follow: 14 + 32 = 46.
  ASSERT_EQ(token.size(), 46u);
  EXPECT_TRUE(token.starts_with("device-export-"));
  // The search starts at 14 to skip the prefix, which has letters that are not hex digits.
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef", 14), std::string::npos) << token;
  EXPECT_NE(token, make_random_token());
}

TEST_F(DeviceExport, TheSweepRemovesOnlyDayOldExportFolders) {
  const std::filesystem::path root = exports_.path() / "sweep";
  for (const char* name : {"device-export-old", "device-export-new", "other-old"}) {
    // Each folder gets a nested file, so the removal has to work through a whole tree.
    std::filesystem::create_directories(root / name / "inner");
    tx::test::write_file(root / name / "inner" / "f", "x");
  }
  const auto now = std::chrono::system_clock::now();
  const time_t two_days_ago = std::chrono::system_clock::to_time_t(now - std::chrono::hours(48));
  // The times are set after the content is written, because adding an entry to a folder renews its
  // modification time.
  for (const char* name : {"device-export-old", "other-old"}) {
    const struct timespec times[2] = {{two_days_ago, 0}, {two_days_ago, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / name).c_str(), times, 0), 0);
  }
  // The current time is passed in, so the age limit is measured from the same moment as the 48
  // hours above.
  remove_stale_device_exports(root, now);
  // One folder stays because it is new, the other because its name lacks the export prefix, old as
  // it is.
  EXPECT_EQ(tx::test::names_in(root), (std::vector<std::string>{"device-export-new", "other-old"}));
}

}  // namespace
}  // namespace tx::remote
