// Browsing test devices through the system provider: the device list, a
// folder's listing, statistics, breadcrumbs, and the walk by parsing name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/local_time_text.h"
#include "remote/device_binding.h"
#include "remote/device_browsing.h"
#include "support/device_fixture.h"
#include "test_support/result_text.h"

namespace tx::remote {
namespace {

// Lays out folders and files on disk as test devices and browses them through the system provider.
// A test first creates its items, then asks the fixture for the encoded path of one and compares
// the listing, statistics, breadcrumbs or binding with what it made. Paths are chains of encoded
// parsing names, so much of the checking is about which spelling of a path still reaches an item
// and what text a refusal carries. The last test covers paths that decode well but lead to
// something that is not a device.
class DeviceBrowsing : public ::testing::Test {
 protected:
  // A reference to an object the fixture does not own; devices_, in contrast, is built anew for
  // each test.
  DeviceProvider& provider_ = system_device_provider();
  device_test::TestDevices devices_;
};

// Folds order, name and kind into one string, so a single comparison checks a whole listing. A
// folder is marked with a closing "/": the folder beta and the file b.txt give "beta/,b.txt".
std::string names_of(const std::vector<DeviceEntry>& entries) {
  std::string out;
  for (const auto& entry : entries) out += (out.empty() ? "" : ",") + entry.name + (entry.is_dir ? "/" : "");
  return out;
}

// The folders are made out of order, and the expected order ignores letter case: by bytes, "Pixel
// 8" would come before "alpha". The plain file in the root must not show up as a device.
TEST_F(DeviceBrowsing, DevicesAreTheRootFoldersSortedWithTypes) {
  devices_.make_folder("zeta Nikon");
  devices_.make_folder("Pixel 8");
  devices_.make_folder("alpha");
  tx::test::write_file(devices_.root() / "not-a-device.txt", "x");
  const auto listed = list_portable_devices(provider_);
  ASSERT_TRUE(listed) << listed.error().text();
  // The loop below indexes the list by the expected rows, so a wrong size has to end the test
  // first.
  ASSERT_EQ(listed->size(), 3u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"alpha", "portable"}, {"Pixel 8", "phone"}, {"zeta Nikon", "camera"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const DeviceInfo& info = (*listed)[i];
    EXPECT_EQ(info.label, expected[i].first);
    EXPECT_EQ(info.device_type, expected[i].second);
    EXPECT_EQ(info.root, devices_.path(info.label));
    // The id is the device's encoded segment by itself; the prefix and a closing "/" turn it into
    // the root path.
    EXPECT_EQ(info.root, "DEVICE://" + info.id + "/");
    EXPECT_TRUE(info.can_read && info.can_write && info.can_delete && info.can_rename && info.can_create_dir);
  }
}

// Folders come before files, and letter case is ignored inside each group, so Alpha.dir precedes
// beta and A.JPG precedes b.txt. The dot in Alpha.dir does not make it a file. Folder paths end in
// "/" and folder sizes are 0.
TEST_F(DeviceBrowsing, ListingPutsFoldersFirstAndBuildsPathsFromTheRequest) {
  devices_.make_folder("Phone", "beta");
  devices_.make_folder("Phone", "Alpha.dir");
  devices_.make_file("Phone", "b.txt", "12345");
  devices_.make_file("Phone", "A.JPG", "");
  const auto listed = list_device_folder(provider_, devices_.path("Phone"));
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(names_of(*listed), "Alpha.dir/,beta/,A.JPG,b.txt");
  EXPECT_EQ((*listed)[0].path, devices_.path("Phone", {"Alpha.dir"}, true));
  EXPECT_EQ((*listed)[0].size, 0u);
  EXPECT_EQ((*listed)[3].path, devices_.path("Phone", {"b.txt"}));
  EXPECT_EQ((*listed)[3].size, 5u);
  // A doubled slash in the request is no segment; the paths come out plain.
  const std::string doubled = "DEVICE://" + devices_.path("Phone").substr(9) + "/";
  const auto again = list_device_folder(provider_, doubled);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[3].path, (*listed)[3].path);
}

TEST_F(DeviceBrowsing, TimesAreLocalToTheMinuteAndNoneBefore1970) {
  devices_.make_file("Phone", "early.txt", "");
  devices_.make_file("Phone", "old.txt", "");
  // Sets access and modification time alike. An ASSERT inside a lambda returns from the lambda
  // alone, so a failure here is recorded but the test goes on.
  const auto set_time = [&](const char* name, time_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (devices_.device("Phone") / name).c_str(), times, 0), 0);
  };
  // Thirty seconds after the epoch still gives a time, while an hour before it gives an empty
  // text.
  set_time("early.txt", 30);
  set_time("old.txt", -3600);
  const auto listed = list_device_folder(provider_, devices_.path("Phone"));
  ASSERT_TRUE(listed);
  // The expected text comes from the same formatter, so the test holds in any time zone. Index 0
  // is early.txt by name order.
  EXPECT_EQ((*listed)[0].modified, platform::format_modified_local(30));
  EXPECT_EQ((*listed)[1].modified, "");
}

TEST_F(DeviceBrowsing, StatisticsAnswerFromTheParentListing) {
  devices_.make_file("Phone", "DCIM/a.jpg", "abc");
  // Turns success and failure into one text, so each check below is a single comparison: "3 false"
  // is a three-byte file.
  const auto stat = [&](const std::string& path) {
    auto result = stat_device_item(provider_, path);
    return result ? fmt::format("{} {}", result->size, result->is_dir) : result.error().text();
  };
  EXPECT_EQ(stat(devices_.path("Phone", {"DCIM", "a.jpg"})), "3 false");
  // A folder's path ends with "/": answered without the device at all.
  EXPECT_EQ(stat("DEVICE://bm8tc3VjaA/whatever/"), "0 true");
  // DCIM exists, but without its closing "/" the request is looked up as an item in the parent
  // listing, and a folder asked for this way is not found.
  EXPECT_EQ(stat(devices_.path("Phone", {"DCIM"})), "Device item not found");
  std::string root_alone = devices_.path("Phone");
  // Dropping the "/" leaves one segment alone, which has no parent folder to list, so the path
  // itself is refused.
  root_alone.pop_back();
  EXPECT_EQ(stat(root_alone), "Invalid DEVICE path");
  EXPECT_EQ(stat(devices_.path("Phone", {"DCIM", "missing.jpg"})), "Device item not found");
}

// The result is a plain list with no error to return, so an unreachable device has to show up in
// the step names instead.
TEST_F(DeviceBrowsing, BreadcrumbsNameEachPrefixAndNeverFail) {
  devices_.make_file("Phone", "DCIM/a.jpg", "abc");
  const auto steps = build_device_breadcrumbs(provider_, devices_.path("Phone", {"DCIM", "a.jpg"}));
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].name, "Phone");
  EXPECT_EQ(steps[0].path, devices_.path("Phone"));
  EXPECT_EQ(steps[1].name, "DCIM");
  EXPECT_EQ(steps[2].name, "a.jpg");
  // Each step's path is written as a folder, so even the step for the file a.jpg ends in "/".
  EXPECT_EQ(steps[2].path, devices_.path("Phone", {"DCIM", "a.jpg"}, true));
  // A path without segments gives no steps at all.
  EXPECT_TRUE(build_device_breadcrumbs(provider_, "DEVICE://").empty());
  // An unplugged device: one unnamed step per segment.
  const std::string gone = devices_.path("Gone", {"DCIM"}, true);
  const auto unplugged = build_device_breadcrumbs(provider_, gone);
  ASSERT_EQ(unplugged.size(), 2u);
  EXPECT_EQ(unplugged[0].name, "Portable Device");
  EXPECT_EQ(unplugged[1].name, "Portable Device");
}

TEST_F(DeviceBrowsing, TheWalkMatchesParsingNamesExactly) {
  devices_.make_folder("Phone", "Music");
  devices_.make_file("Phone", "song.mp3", "x");
  const std::string music = devices_.path("Phone", {"Music"}, true);
  // The walk takes the path already split, one encoded name for each level.
  const auto segments = split_device_path(music);
  EXPECT_EQ(tx::test::result_text(bind_device_folder(provider_, segments)), "ok");
  // With and without the trailing "/" a folder binds alike.
  EXPECT_TRUE(bind_device_item(provider_, music));
  EXPECT_TRUE(bind_device_item(provider_, music.substr(0, music.size() - 1)));
  // Another letter case is another name.
  const std::string other_case = devices_.path("Phone", {"music"}, true);
  // The refusal quotes the decoded name, so the expected text is built from the same path.
  const std::string wanted = *decode_device_path_leaf(other_case);
  EXPECT_EQ(tx::test::result_text(bind_device_folder(provider_, split_device_path(other_case))),
            "Portable device child folder not found: " + wanted);
  // The folder walk never enters a file; the item binding finds it.
  const std::string song = devices_.path("Phone", {"song.mp3"});
  EXPECT_EQ(tx::test::result_text(bind_device_folder(provider_, split_device_path(song))),
            "Portable device child folder not found: " + *decode_device_path_leaf(song));
  EXPECT_TRUE(bind_device_item(provider_, song));
  // The prefix is matched exactly, so in lower case it stays as the first piece, "device:". Its
  // colon is byte 58 at offset 6, which the segment decoder refuses.
  EXPECT_EQ(tx::test::result_text(bind_device_item(provider_, "device://" + split_device_path(song)[0])),
            "Invalid device segment: Invalid byte 58, offset 6.");
}

TEST_F(DeviceBrowsing, ANameUsedWithoutTheWalkMustBeADevicesOwn) {
  // The folder must really exist, so that the refusal below is about where it lies and not about
  // its absence.
  std::filesystem::create_directories(devices_.outside());
  const std::string outside = "DEVICE://" + encode_device_segment(local_file_uri(devices_.outside().string())) + "/";
  const std::string escaping =
      "DEVICE://" + encode_device_segment(local_file_uri(devices_.root().string()) + "/../local") + "/";
  const std::string root_itself = "DEVICE://" + encode_device_segment(local_file_uri(devices_.root().string())) + "/";
  // The three cases differ in kind: a folder elsewhere, a name that starts with the device root
  // but climbs out through "..", and the root itself, which holds the devices but is not one. A
  // bare prefix comparison would let the second through.
  for (const std::string& path : {outside, escaping, root_itself}) {
    EXPECT_EQ(tx::test::result_text(list_device_folder(provider_, path)),
              R"(Failed to create shell item: Error { code: HRESULT(0x80070002), message: "Not a portable device" })")
        << path;
  }
  // A plain file system path as the segment, with no URI scheme, gets the same refusal.
  EXPECT_EQ(tx::test::result_text(list_device_folder(provider_, "DEVICE://" + encode_device_segment("/etc") + "/")),
            R"(Failed to create shell item: Error { code: HRESULT(0x80070002), message: "Not a portable device" })");
}

}  // namespace
}  // namespace tx::remote
