// Drive list, details, space and the health query with fake helpers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>

#include "fs/drive_fake_system.h"
#include "fs/drive_health_probe.h"
#include "fs/drive_list.h"
#include "fs/drive_stats.h"
#include "fs/drive_sysfs.h"
#include "json/json.h"

namespace tx::fs {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Compares the whole JSON text, so field names, their order and the order of drives are all fixed.
// Drives are sorted by mount point, and the space is 0 for each, even for "/", as the list does
// not measure it.
TEST(Drives, ListNamesMountPointsWithKindsInOrder) {
  test::FakeDriveSystem system;
  const auto drives = list_drives(system.paths());
  EXPECT_EQ(json::to_text(drives),
            R"([{"letter":"/","label":"","total_space":0,"free_space":0,"drive_type":"fixed"},)"
            R"({"letter":"/data","label":"","total_space":0,"free_space":0,"drive_type":"fixed"},)"
            R"({"letter":"/media/cd","label":"","total_space":0,"free_space":0,"drive_type":"cdrom"},)"
            R"({"letter":"/media/usb","label":"","total_space":0,"free_space":0,"drive_type":"removable"},)"
            R"({"letter":"/mnt/share","label":"","total_space":0,"free_space":0,"drive_type":"network"}])");
}

TEST(Drives, DetailsTellSolidStateDisksAndLabels) {
  test::FakeDriveSystem system;
  const auto details = list_drive_details(system.paths());
  ASSERT_EQ(details.size(), 5u);
  // The label comes from the link to sda1 in the label folder; /data has no such link, so its
  // label is empty. Its rotational flag of 0 turns "fixed" in the plain list into "ssd" here.
  EXPECT_EQ(json::to_text(details.at("/")), R"({"label":"System Disk","drive_type":"fixed"})");
  EXPECT_EQ(json::to_text(details.at("/data")), R"({"label":"","drive_type":"ssd"})");
  EXPECT_EQ(details.at("/media/usb").drive_type, DriveType::Removable);
  EXPECT_EQ(details.at("/mnt/share").drive_type, DriveType::Network);
}

TEST(Drives, SolidStateNeedsTheRotationalFlag) {
  test::FakeDriveSystem system;
  // 259:1 leads to nvme0n1p1, whose disk has the flag 0, hence true. 8:1 leads to a disk with the
  // flag 1, hence false. 0:50 and 8:99 lead nowhere, so there is no answer.
  EXPECT_EQ(is_solid_state_drive({259, 1}, system.paths()), true);
  EXPECT_EQ(is_solid_state_drive({8, 1}, system.paths()), false);
  EXPECT_EQ(is_solid_state_drive({0, 50}, system.paths()), std::nullopt);
  EXPECT_EQ(is_solid_state_drive({8, 99}, system.paths()), std::nullopt);
  // Without the flag the result is unknown, not false: a caller must be able to tell "spins" from
  // "cannot say".
  stdfs::remove(system.sys_disk("devices/pci0/nvme/nvme0/nvme0n1/queue/rotational"));
  EXPECT_EQ(is_solid_state_drive({259, 1}, system.paths()), std::nullopt);
}

TEST(Drives, SpaceOfAMountPoint) {
  // Asks the real root file system, so only the relation between total and free can be checked,
  // not the numbers.
  const auto space = read_drive_space("/");
  ASSERT_TRUE(space);
  EXPECT_GT(space->first, 0u);
  EXPECT_LE(space->second, space->first);
  // One text for every cause; the kind still tells them apart.
  const auto missing = read_drive_space("/no/such/drive");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Failed to get space info");
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(read_drive_space("").error().text(), "Failed to get space info");
}

TEST(Drives, LetterMustNameAUserDriveMountPoint) {
  test::FakeDriveSystem system;
  // White space around the letter goes first, the no-break space included, then slashes at the
  // end: " /data " and "/data/" both give "/data", and "///" still gives "/". What remains must
  // equal a mount point exactly, so a subfolder or other capitals find nothing. /tmp and /sys are
  // mounted but do not count as user drives.
  const struct {
    std::string letter;
    std::optional<std::string> drive;
  } cases[] = {
      {"/", "/"},           {" /data ", "/data"},   {"/data/", "/data"},
      {"\t/media/usb//\u00A0", "/media/usb"},       {"///", "/"},
      {"", std::nullopt},   {"   ", std::nullopt},  {"C:", std::nullopt},
      {"data", std::nullopt}, {"/data/sub", std::nullopt}, {"/tmp", std::nullopt},
      {"/sys", std::nullopt}, {"/DATA", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto drive = find_drive_for_letter(c.letter, system.paths());
    // Reduces the drive found to its mount point, so that "none" and "which one" are checked in
    // one comparison.
    EXPECT_EQ(drive ? std::optional(drive->mount_point) : std::nullopt, c.drive) << c.letter;
  }
}

// Fake helper programs, each a shell script.
class DriveHealth : public ::testing::Test {
 protected:
  stdfs::path helper(std::string_view name, std::string_view body) {
    const auto path = dir_.path() / name;
    // The temporary stream closes at the end of this statement. The script must not be open for
    // writing when it is run, or Linux refuses to start it.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    stdfs::permissions(path, stdfs::perms::owner_all);
    return path;
  }
  // Each call uses a fresh query, so no state carries over between cases. The default limit is
  // short because several helpers hang on purpose.
  DriveStats run(const stdfs::path& program, std::string mount = "/",
                 std::chrono::milliseconds limit = 1500ms) {
    DriveHealthQuery query(program, limit);
    DriveStats stats;
    // Fills the stats in place, so what a helper reported before it failed or hung is still there
    // to check.
    query.run(mount, stats);
    return stats;
  }
  test::TempDir dir_;
};

TEST_F(DriveHealth, ReportValuesAreCheckedKeyByKey) {
  DriveStats stats;
  // Each line is its own JSON object, and later lines override earlier ones key by key. Byte order
  // marks at the start are skipped, even two of them, and lines that are blank, broken or not an
  // object are passed over without ending the reading.
  apply_health_report(
      "\xEF\xBB\xBF\xEF\xBB\xBF{\"model\":\"First\",\"bus_type\":\"NVMe\"}\r\n"
      "not json\n"
      "[1,2]\n"
      "\n"
      "{\"model\":\"Second\",\"bus_type\":\"\",\"health_status\":7,\"file_system\":\"ext4\"}\n"
      "{\"temperature_celsius\":0,\"wear_percentage\":0,\"power_on_hours\":-1,"
      "\"read_errors\":-1,\"write_errors\":1.0,\"allocation_unit_size\":4096}\n"
      "{\"query_status\":\"available\"}",
      stats);
  EXPECT_EQ(stats.model, "Second");
  EXPECT_EQ(stats.bus_type, "NVMe");  // an empty text does not replace
  // The report gave the number 7 where text belongs, so the key is ignored.
  EXPECT_EQ(stats.health_status, "");
  EXPECT_EQ(stats.file_system, "ext4");
  // Zero is refused as a temperature, yet the next check shows that zero is a valid wear.
  EXPECT_EQ(stats.temperature_celsius, std::nullopt);
  EXPECT_EQ(stats.wear_percentage, 0.0);
  EXPECT_EQ(stats.power_on_hours, std::nullopt);
  EXPECT_EQ(stats.read_errors, std::nullopt);
  // 1.0 is a floating-point number in JSON, and a count must be written as an integer.
  EXPECT_EQ(stats.write_errors, std::nullopt);
  EXPECT_EQ(stats.allocation_unit_size, 4096u);
  EXPECT_EQ(stats.query_status, "available");

  // Both bounds are exclusive: 0 and 200 are dropped while 0.5 and 199.9 are kept. A number inside
  // quotes is text and is dropped as well.
  const struct {
    std::string_view value;
    std::optional<double> kept;
  } temperatures[] = {{"0", std::nullopt}, {"200", std::nullopt}, {"-3", std::nullopt},
                      {"0.5", 0.5},        {"199.9", 199.9},      {"41", 41.0},
                      {"\"41\"", std::nullopt}};
  for (const auto& t : temperatures) {
    DriveStats one;
    // The format string doubles its braces to get literal ones; for 41 the report reads
    // {"temperature_celsius":41}.
    apply_health_report(fmt::format("{{\"temperature_celsius\":{}}}", t.value), one);
    EXPECT_EQ(one.temperature_celsius, t.kept) << t.value;
  }
}

TEST_F(DriveHealth, HelperReceivesTheMountPointAndLaterLinesWin) {
  // The first line says "failed" and the second "available", so the later one has to win. The
  // second has no line break at its end and must still be read. The space in the mount point shows
  // that it arrives whole.
  const auto stats = run(helper("echo", R"(printf '{"model":"%s","query_status":"failed"}\n' "$TX_DRIVE_LETTER"
printf '{"query_status":"available","reliability_status":"unsupported"}')"),
                         "/media/my disk");
  EXPECT_EQ(stats.model, "/media/my disk");
  EXPECT_EQ(stats.query_status, "available");
  EXPECT_EQ(stats.reliability_status, "unsupported");
}

TEST_F(DriveHealth, OutcomesOfTheHelperRun) {
  // A helper that ends without naming a query_status counts as "failed". At the time limit, a
  // status already received is kept and only the reliability becomes "timeout"; with no status
  // yet, both do. What was printed before, such as the model M, survives in either case. The
  // "stdin" helper would run into the limit if its input stayed open without data.
  const struct {
    const char* name;
    std::string body;
    std::string query_status, reliability_status, model;
  } cases[] = {
      {"silent", "exit 0", "failed", "", ""},
      {"garbage", "echo 'garbage'; echo '{\"model\":'; exit 3", "failed", "", ""},
      {"partial", "echo '{\"model\":\"M\",\"query_status\":\"available\"}'; exec sleep 30", "available",
       "timeout", "M"},
      {"early-hang", "echo '{\"model\":\"M\"}'; sleep 30", "timeout", "timeout", "M"},
      // A stray child holding the pipe open ends with the group.
      {"orphan", "(sleep 30; echo late) & echo '{\"query_status\":\"unsupported\"}'", "unsupported", "", ""},
      {"stdin", "read line; echo '{\"query_status\":\"available\"}'", "available", "", ""},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const auto stats = run(helper(c.name, c.body));
    EXPECT_EQ(stats.query_status, c.query_status) << c.name;
    EXPECT_EQ(stats.reliability_status, c.reliability_status) << c.name;
    EXPECT_EQ(stats.model, c.model) << c.name;
    // The bound lies above the 1.5 s limit and far below the 30 s sleeps, so waiting for a
    // sleeping child would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.name;
  }
  // A program that cannot be started gives the same status as one that says nothing.
  EXPECT_EQ(run(dir_.path() / "missing-helper").query_status, "failed");
}

TEST_F(DriveHealth, ASecondQueryWhileOneRunsIsBusy) {
  // The helper takes 1 s, well within the 5 s limit, so the first query is still running when the
  // second comes and later ends normally.
  const auto slow = helper("slow", "sleep 1; echo '{\"query_status\":\"available\"}'");
  DriveHealthQuery query(slow, 5s);
  // The launch policy matters: a deferred task would run only at get(), after the second query,
  // and the two would never overlap. The captured reference stays valid because get() is called
  // before the query goes away.
  auto first = std::async(std::launch::async, [&] {
    DriveStats stats;
    query.run("/", stats);
    return stats;
  });
  // Gives the other thread time to enter the query before the second call.
  std::this_thread::sleep_for(200ms);
  DriveStats second;
  query.run("/", second);
  EXPECT_EQ(second.query_status, "busy");
  // Being asked in between did not disturb the first run. The third query then shows that "busy"
  // ends with it.
  EXPECT_EQ(first.get().query_status, "available");
  DriveStats third;
  query.run("/", third);
  EXPECT_EQ(third.query_status, "available");
}

TEST_F(DriveHealth, StatsByDriveKind) {
  test::FakeDriveSystem system;
  // Answers "available" whatever it is asked, so any other status in the table cannot have come
  // from the helper.
  DriveHealthQuery query(helper("ok", "echo '{\"query_status\":\"available\"}'"));
  // The media type follows the kind of drive, with "SSD" for the disk whose rotational flag is 0.
  // Optical and network drives are "unsupported" on both counts, and an unknown letter gets no
  // media type at all.
  const struct {
    std::string letter, media_type, query_status, reliability_status;
  } cases[] = {
      {" /data/ ", "SSD", "available", ""},
      {"/", "Fixed disk", "available", ""},
      {"/media/usb", "Removable", "available", ""},
      {"/media/cd", "Optical", "unsupported", "unsupported"},
      {"/mnt/share", "Network", "unsupported", "unsupported"},
      {"C:", "", "invalid", ""},
  };
  for (const auto& c : cases) {
    const auto stats = query_drive_stats(c.letter, query, system.paths());
    EXPECT_EQ(stats.media_type, c.media_type) << c.letter;
    EXPECT_EQ(stats.query_status, c.query_status) << c.letter;
    EXPECT_EQ(stats.reliability_status, c.reliability_status) << c.letter;
  }
  // An invalid letter never starts the helper and leaves everything else empty.
  EXPECT_EQ(json::to_text(query_drive_stats("CD", query, system.paths())),
            R"({"model":"","media_type":"","health_status":"","temperature_celsius":null,)"
            R"("wear_percentage":null,"power_on_hours":null,"read_errors":null,"write_errors":null,)"
            R"("bus_type":"","file_system":"","allocation_unit_size":null,"query_status":"invalid",)"
            R"("reliability_status":""})");
}

TEST(DriveHealthProbe, ReportsWhatSysfsAndTheMountTableTell) {
  test::FakeDriveSystem system;
  // The second option is left empty, and in this setup the probe reports the reliability as
  // "unsupported".
  DriveHealthProbeOptions options{system.paths(), {}};
  char* text = nullptr;
  std::size_t size = 0;
  // Collects the output in memory. The pointer and size are only settled once the stream is
  // closed, so fclose has to come before they are read.
  std::FILE* out = open_memstream(&text, &size);
  report_drive_health("/data", out, options);
  std::fclose(out);
  DriveStats stats;
  // Feeds the probe's output to the same reader that takes a helper's report, so the two ends of
  // the format are tested against each other.
  apply_health_report(std::string_view(text, size), stats);
  // The buffer belongs to the caller and is freed after parsing, since the view passed above
  // points into it.
  std::free(text);
  EXPECT_EQ(stats.file_system, "ext4");
  EXPECT_EQ(stats.model, "NVMe Model");
  EXPECT_EQ(stats.bus_type, "NVMe");
  EXPECT_EQ(stats.query_status, "available");
  EXPECT_EQ(stats.reliability_status, "unsupported");

  // Both disks sit under similar host and target folders. The fake tree holds nothing else about
  // the bus, so the answer has to come from "ata1" or "usb1" in the path.
  EXPECT_EQ(bus_type_of_disk(system.sys_disk("devices/pci0/ata1/host0/target0:0:0/0:0:0:0/block/sda")), "SATA");
  EXPECT_EQ(bus_type_of_disk(system.sys_disk("devices/pci0/usb1/1-1/host2/target2:0:0/2:0:0:0/block/sdb")), "USB");
}

TEST(DriveHealthProbe, ReadsSmartctlReports) {
  // The percentage used becomes the wear and the media errors become the read errors. A log
  // without a count of write errors leaves that key out of the result.
  const auto nvme = json::Value::parse(R"({
    "smart_status": {"passed": true},
    "temperature": {"current": 38},
    "power_on_time": {"hours": 1200},
    "nvme_smart_health_information_log": {"critical_warning": 0, "percentage_used": 3, "media_errors": 0}
  })");
  EXPECT_EQ(json::to_text(reliability_from_smartctl(nvme, 0)),
            R"({"health_status":"Healthy","temperature_celsius":38.0,"power_on_hours":1200.0,)"
            R"("wear_percentage":3.0,"read_errors":0,"reliability_status":"available"})");
  // The read errors come from the raw value of attribute 187. The raw value of attribute 9 yields
  // no power-on hours here. A failed self-assessment is still a successful reading, so the
  // reliability stays "available".
  const auto failing = json::Value::parse(R"({"smart_status": {"passed": false},
    "ata_smart_attributes": {"table": [{"id": 9, "raw": {"value": 5}}, {"id": 187, "raw": {"value": 12}}]}})");
  EXPECT_EQ(json::to_text(reliability_from_smartctl(failing, 0)),
            R"({"health_status":"Unhealthy","read_errors":12,"reliability_status":"available"})");
  // Both this and the empty report below come with exit status 2, so it is the message text that
  // turns "failed" into "access_denied".
  const auto denied = json::Value::parse(
      R"({"smartctl": {"messages": [{"string": "Smartctl open device: /dev/sda failed: Permission denied"}]}})");
  EXPECT_EQ(json::to_text(reliability_from_smartctl(denied, 2)), R"({"reliability_status":"access_denied"})");
  EXPECT_EQ(json::to_text(reliability_from_smartctl(json::Value::object(), 2)),
            R"({"reliability_status":"failed"})");
}

}  // namespace
}  // namespace tx::fs
