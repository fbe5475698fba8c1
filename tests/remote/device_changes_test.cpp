// New folders and new names on test devices, and their refusals.
#include <gtest/gtest.h>

#include "operations/operation_registry.h"
#include "remote/device_changes.h"
#include "support/device_fixture.h"
#include "test_support/result_text.h"

namespace tx::remote {
namespace {

class DeviceChanges : public ::testing::Test {
 protected:
  // The members are declared further down but are already built when this body runs.
  DeviceChanges() {
    devices_.make_file("Phone", "a.txt", "a");
    devices_.make_file("Phone", "b.txt", "b");
  }
  // Inside the fixture this name hides the C library's function, as rename does below, so calls in
  // the tests go to the device code.
  std::string mkdir(const std::string& parent, const std::string& name) {
    return tx::test::result_text(run_device_create_folder(provider_, registry_, parent, name));
  }
  std::string rename(const std::string& path, const std::string& name) {
    return tx::test::result_text(run_device_rename(provider_, registry_, path, name));
  }

  device_test::TestDevices devices_;
  DeviceProvider& provider_ = system_device_provider();
  operations::OperationRegistry registry_;
};

// The cause shared by both operations when a path decodes but belongs to no device; each puts the
// step that failed in front of it.
constexpr std::string_view kNotADevice =
    R"(Error { code: HRESULT(0x80070002), message: "Not a portable device" })";

TEST_F(DeviceChanges, FoldersAreMadeNeverMergedAndNamesFollowThePosixRule) {
  // The C++ literal holds one backslash. It, the colon and the space are ordinary characters in a
  // POSIX file name, so the folder is made with exactly this name.
  EXPECT_EQ(mkdir(devices_.path("Phone"), "New\\Folder: ok"), "ok");
  EXPECT_TRUE(std::filesystem::is_directory(devices_.device("Phone") / "New\\Folder: ok"));
  const std::string again = mkdir(devices_.path("Phone"), "New\\Folder: ok");
  // Compared by its beginning, which leaves the wording of the message open; the code is what
  // tells that the name is taken.
  EXPECT_TRUE(again.starts_with("Failed to create folder: Error { code: HRESULT(0x800700B7), message: ")) << again;
  // These names fail while the change is being queued, with another prefix and code than a name
  // that is taken.
  for (const char* name : {"", ".", "..", "a/b"}) {
    EXPECT_EQ(mkdir(devices_.path("Phone"), name),
              R"(Failed to queue folder creation: Error { code: HRESULT(0x8007007B), message: "Invalid file name" })")
        << name;
  }
  const std::string outside = "DEVICE://" + encode_device_segment(local_file_uri(devices_.outside().string())) + "/";
  EXPECT_EQ(mkdir(outside, "x"), "Failed to bind device folder: " + std::string(kNotADevice));
  // The error text alone would not show that nothing was written outside the devices.
  EXPECT_FALSE(std::filesystem::exists(devices_.outside() / "x"));
  EXPECT_EQ(mkdir("DEVICE://", "x"), "Invalid DEVICE path");
}

TEST_F(DeviceChanges, RenamesNeverReplaceAnItem) {
  EXPECT_EQ(rename(devices_.path("Phone", {"a.txt"}), "b.txt"),
            R"(Rename failed: Error { code: HRESULT(0x800700B7), message: "File exists" })");
  // Both files are read back: a refused rename must leave the source in place and the target's
  // content as it was.
  EXPECT_EQ(tx::test::read_file(devices_.device("Phone") / "a.txt"), "a");
  EXPECT_EQ(tx::test::read_file(devices_.device("Phone") / "b.txt"), "b");
  EXPECT_EQ(rename(devices_.path("Phone", {"a.txt"}), "c.txt"), "ok");
  EXPECT_EQ(tx::test::read_file(devices_.device("Phone") / "c.txt"), "a");
  EXPECT_EQ(rename(devices_.path("Phone", {"c.txt"}), "x/y"),
            R"(Failed to queue rename: Error { code: HRESULT(0x8007007B), message: "Invalid file name" })");
  EXPECT_EQ(rename("DEVICE://", "x"), "Invalid DEVICE path");
  // The target exists this time, so the refusal cannot come from a missing file.
  tx::test::write_file(devices_.outside(), "mine");
  const std::string outside = "DEVICE://" + encode_device_segment(local_file_uri(devices_.outside().string()));
  EXPECT_EQ(rename(outside, "stolen"), "Failed to create source shell item: " + std::string(kNotADevice));
  EXPECT_TRUE(std::filesystem::exists(devices_.outside()));
}

TEST_F(DeviceChanges, AClosingApplicationRefusesBeforeTheDeviceIsTouched) {
  registry_.store_close_state(operations::AppCloseState::CloseCommitted);
  EXPECT_EQ(rename(devices_.path("Phone", {"a.txt"}), "c.txt"), "Application is closing");
  // This path is invalid as well, yet the answer is the closing text, so the closing state is
  // checked before the path is parsed.
  EXPECT_EQ(rename("DEVICE://", "c.txt"), "Application is closing");
  EXPECT_EQ(mkdir(devices_.path("Phone"), "New"), "Application is closing");
  EXPECT_TRUE(std::filesystem::exists(devices_.device("Phone") / "a.txt"));
  EXPECT_FALSE(std::filesystem::exists(devices_.device("Phone") / "New"));
}

}  // namespace
}  // namespace tx::remote
