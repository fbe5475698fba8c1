// The device commands through the headless host, with test devices (each
// folder of TARVEX_TEST_DEVICE_ROOT a device): the list, a listing written
// byte for byte, statistics, breadcrumbs, exports, a copy into a local
// folder with its events, and the quick changes with their refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "json/json.h"
#include "main/host_session.h"
#include "remote/support/device_fixture.h"
#include "test_support/environment_override.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx {
namespace {

namespace fs = std::filesystem;

// The order of the members matters: the temporary folder, TMPDIR and the devices are set up before
// session_ makes the host. The constructor's body runs after that, so the device folders are
// created late, and the host has to find them when it is asked.
class DeviceHost : public ::testing::Test {
 protected:
  DeviceHost() {
    devices_.make_file("Pixel 7", "DCIM/IMG_1.jpg", "photo");
    devices_.make_file("Pixel 7", "notes.txt", "hello");
    devices_.make_folder("Pixel 7", "Music");
    devices_.make_folder("Canon EOS");
    fs::create_directories(devices_.outside());
  }
  // The is_dir flag is part of what the path says: a folder's path made without it does not lead
  // to the folder, as the statistics test shows with DCIM.
  std::string path(std::vector<std::string> parts = {}, bool is_dir = false) {
    return devices_.path("Pixel 7", parts, is_dir);
  }
  // Each call in a test needs an id of its own, because the reply is picked out by it.
  json::Value call(int id, std::string_view command, const json::Value& args) {
    session_.send(id, command, args);
    return session_.reply(id);
  }

  test::TempDir temp_;
  test::EnvironmentOverride tmpdir_{"TMPDIR", temp_.path().string()};
  remote::device_test::TestDevices devices_;
  test::HostSession session_;
};

TEST_F(DeviceHost, DevicesListingStatisticsAndBreadcrumbs) {
  const json::Value devices = call(1, "get_portable_devices", json::Value::object());
  ASSERT_EQ(devices["ok"].size(), 2u) << devices.dump();
  // Canon EOS comes first although the fixture makes it last, so the order is not that of
  // creation.
  EXPECT_EQ(devices["ok"][0]["label"], "Canon EOS");
  EXPECT_EQ(devices["ok"][0]["device_type"], "camera");
  EXPECT_EQ(devices["ok"][1]["label"], "Pixel 7");
  EXPECT_EQ(devices["ok"][1]["device_type"], "phone");
  EXPECT_EQ(devices["ok"][1]["root"], path());

  // The raw line is kept here because a parsed value would hide the order of the keys and the
  // spelling of empty fields.
  session_.send(2, "enumerate_device_path", {{"path", path()}});
  const std::string line = session_.reply_line(2);
  const json::Value listed = json::Value::parse(line)["ok"];
  ASSERT_EQ(listed.size(), 3u) << line;
  // The times depend on when the fixture made the files, so they are taken from the reply itself
  // and put into the expected text. Only their length, 16 characters, is checked separately.
  const auto time_of = [&](int i) { return listed[i]["modified"].get<std::string>(); };
  const std::string modified = time_of(2);
  const std::string expected =
      R"({"id":2,"ok":[{"name":"DCIM","path":")" + path({"DCIM"}, true) + R"(","is_dir":true,"size":0,"modified":")" +
      time_of(0) +
      R"(","attributes":"","is_symlink":false,"symlink_target":null,"cloud_status":null},{"name":"Music","path":")" +
      path({"Music"}, true) + R"(","is_dir":true,"size":0,"modified":")" + time_of(1) +
      R"(","attributes":"","is_symlink":false,"symlink_target":null,"cloud_status":null},{"name":"notes.txt","path":")" +
      path({"notes.txt"}) + R"(","is_dir":false,"size":5,"modified":")" + modified +
      R"(","attributes":"","is_symlink":false,"symlink_target":null,"cloud_status":null}]})";
  EXPECT_EQ(line, expected);
  EXPECT_EQ(modified.size(), std::string("2026-01-01 00:00").size());

  EXPECT_EQ(call(3, "get_device_stat", {{"path", path({"notes.txt"})}})["ok"],
            json::Value({{"size", 5}, {"is_dir", false}, {"modified", modified}}));
  // DCIM exists, but this path names it as a file, and the host does not fall back to the folder.
  EXPECT_EQ(call(4, "get_device_stat", {{"path", path({"DCIM"})}})["err"], "Device item not found");
  // No device is called anything, yet the root of such a path is reported as a folder.
  EXPECT_EQ(call(5, "get_device_stat", {{"path", "DEVICE://anything/"}})["ok"]["is_dir"], true);
  const json::Value steps = call(6, "get_device_breadcrumbs", {{"path", path({"DCIM", "IMG_1.jpg"})}});
  // The three steps are the device, DCIM and the photo.
  ASSERT_EQ(steps["ok"].size(), 3u);
  EXPECT_EQ(steps["ok"][0]["name"], "Pixel 7");
  EXPECT_EQ(steps["ok"][2]["name"], "IMG_1.jpg");
  // Every step checked here is written as a folder's path, even the last one, which is a file. A
  // path from a breadcrumb therefore differs from the one in a listing.
  EXPECT_EQ(steps["ok"][2]["path"], path({"DCIM", "IMG_1.jpg"}, true));
  EXPECT_EQ(call(7, "get_device_breadcrumbs", {{"path", "DEVICE://"}})["ok"], json::Value::array());
}

TEST_F(DeviceHost, ExportsAndTheFileReadsGoThroughLocalCopies) {
  const std::string photo = path({"DCIM", "IMG_1.jpg"});
  const json::Value first = call(1, "export_device_item", {{"path", photo}});
  const json::Value second = call(2, "export_device_item", {{"path", photo}});
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  // Exporting the same item twice gives two separate copies, so a second export cannot change a
  // file that is still in use from the first.
  EXPECT_NE(first["ok"], second["ok"]);
  EXPECT_EQ(test::read_file(first["ok"].get<std::string>()), "photo");
  // Each copy lies in a folder of its own, so the common export folder is two levels above the
  // file.
  const fs::path exports = fs::path(first["ok"].get<std::string>()).parent_path().parent_path();
  EXPECT_EQ(exports.filename(), "tx_device_exports");
  EXPECT_EQ(call(3, "export_device_item", {{"path", path({"DCIM"}, true)}})["err"],
            "Portable item export did not produce a regular contained file");
  // Still two, one for each successful export: the refused folder left nothing behind. The count
  // relies on the fixture's private TMPDIR, where no other run leaves its exports.
  EXPECT_EQ(test::names_in(exports).size(), 2u);
  // The ordinary text reader takes a device path as it is, without an export call from the page.
  EXPECT_EQ(call(4, "read_text_file", {{"path", path({"notes.txt"})}})["ok"], "hello");
}

TEST_F(DeviceHost, ACopyIntoALocalFolderReportsItsEvents) {
  json::Value sources = json::Value::array({path({"notes.txt"}), path({"DCIM"})});
  session_.send(1, "device_copy_items_v2",
                {{"sources", sources}, {"destination", devices_.outside().string()}, {"opId", "dev-copy"}});
  const json::Value start = json::Value::parse(session_.event("op-start"));
  EXPECT_EQ(start["op_id"], "dev-copy");
  // Each source counts once, so DCIM is one item although it holds a photo. The completed count
  // below is also 2 for the same reason.
  EXPECT_EQ(start["files_total"], 2);
  EXPECT_EQ(json::Value::parse(session_.event("op-phase"))["phase"], "executing");
  EXPECT_EQ(json::Value::parse(session_.event("op-progress"))["current_file"], "notes.txt");
  const json::Value complete = json::Value::parse(session_.event("op-complete"));
  EXPECT_EQ(complete["success"], true);
  EXPECT_EQ(complete["files_count"], 2);
  const json::Value reply = session_.reply(1);
  EXPECT_EQ(reply["ok"]["message"], "copy completed 2 item(s)");
  // seen gives a position in the host's output, and the smaller one came first: the page learns
  // that the operation is complete before its call is answered.
  EXPECT_LT(*session_.seen(R"({"event":"op-complete")"), *session_.seen(R"({"id":1,)"));
  EXPECT_EQ(test::read_file(devices_.outside() / "notes.txt"), "hello");
  EXPECT_EQ(test::read_file(devices_.outside() / "DCIM" / "IMG_1.jpg"), "photo");
}

TEST_F(DeviceHost, RenameAndNewFoldersWithTheirRefusals) {
  EXPECT_EQ(call(1, "device_create_folder", {{"path", path()}, {"name", "Trips"}})["ok"], nullptr);
  // Looks at the folder behind the test device directly, so the result does not depend on the
  // host's own listing.
  EXPECT_TRUE(fs::is_directory(devices_.device("Pixel 7") / "Trips"));
  EXPECT_EQ(call(2, "device_create_folder", {{"path", path()}, {"name", ".."}})["err"],
            R"(Failed to queue folder creation: Error { code: HRESULT(0x8007007B), message: "Invalid file name" })");
  EXPECT_EQ(call(3, "device_rename_item_v2", {{"oldPath", path({"notes.txt"})}, {"newName", "todo.txt"}})["ok"],
            nullptr);
  EXPECT_EQ(test::read_file(devices_.device("Pixel 7") / "todo.txt"), "hello");
  EXPECT_EQ(call(4, "device_rename_item_v2", {{"oldPath", path({"todo.txt"})}, {"newName", "Music"}})["err"],
            R"(Rename failed: Error { code: HRESULT(0x800700B7), message: "File exists" })");
  // The bare root names no device and no item, so there is nothing to rename and the path itself
  // is refused.
  EXPECT_EQ(call(5, "device_rename_item_v2", {{"oldPath", "DEVICE://"}, {"newName", "x"}})["err"],
            "Invalid DEVICE path");
}

}  // namespace
}  // namespace tx
