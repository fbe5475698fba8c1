/*
 * Checks drive-change detection against an in-memory mount table that a test can edit or make
 * unreadable at any moment. The tracker test calls refresh() by hand, while the polling test lets
 * start_drive_polling read the same kind of table in the background and counts the events recorded
 * by the headless shell. Both reach the table through the callable from source(), which locks on
 * each read. The observer test accepts success or failure on its first install, then pins down
 * what must hold in either case.
 */
#include "app/window_services/drive_change.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "test_support/app_fixture.h"
#include "test_support/result_text.h"

namespace tx::app::window_services {
namespace {

using namespace std::chrono_literals;
using platform::MountEntry;

// Each entry gets the same source, so tests differ just in mount point, type and device major. The
// pseudo and memory mounts below pass major 0.
MountEntry mount(std::string point, std::string type, std::uint32_t major = 8) {
  MountEntry entry;
  entry.mount_point = std::move(point);
  entry.fs_type = std::move(type);
  entry.source = "/dev/sdx";
  entry.device_major = major;
  return entry;
}

// A mount table that the test changes while the watchers read it.
class FakeMountTable {
 public:
  FakeMountTable() : table_{mount("/", "ext4"), mount("/proc", "proc", 0)} {}

  MountTableSource source() {
    // Captures this, so the table must outlive each holder of the callable. It returns a copy made
    // under the lock, and the reader can then walk it while the test goes on editing.
    return [this]() -> Result<std::vector<MountEntry>> {
      std::lock_guard lock(mutex_);
      // The rows stay in place while reads fail, so clearing the flag brings the same table back.
      if (unreadable_) return fail_text(ErrorKind::Io, "gone");
      return table_;
    };
  }
  void add(MountEntry entry) {
    std::lock_guard lock(mutex_);
    table_.push_back(std::move(entry));
  }
  void remove(std::string_view point) {
    std::lock_guard lock(mutex_);
    std::erase_if(table_, [&](const MountEntry& entry) { return entry.mount_point == point; });
  }
  void set_unreadable(bool unreadable) {
    std::lock_guard lock(mutex_);
    unreadable_ = unreadable;
  }

 private:
  // Guards both table_ and unreadable_, so a read sees one consistent state of the two.
  std::mutex mutex_;
  std::vector<MountEntry> table_;
  bool unreadable_ = false;
};

TEST(DriveSetTracker, ReportsOnlyChangesOfTheDriveSet) {
  FakeMountTable table;
  DriveSetTracker tracker(table.source());
  // The tracker has its baseline before the first refresh(), with /proc already left out, which is
  // why that refresh reports no change.
  EXPECT_EQ(tracker.drives(), std::vector<std::string>{"/"});
  EXPECT_FALSE(tracker.refresh());

  table.add(mount("/run/user/1000/doc", "fuse.portal", 0));
  table.add(mount("/sys/fs/cgroup", "cgroup2", 0));
  table.add(mount("/tmp", "tmpfs", 0));
  EXPECT_FALSE(tracker.refresh()) << "pseudo and memory mounts are not drives";

  table.add(mount("/media/ann/USB", "vfat"));
  EXPECT_TRUE(tracker.refresh());
  // refresh() compares with the set from the refresh before it, so one new mount gives true once
  // and then false.
  EXPECT_FALSE(tracker.refresh());
  EXPECT_EQ(tracker.drives(), (std::vector<std::string>{"/", "/media/ann/USB"}));

  table.remove("/media/ann/USB");
  EXPECT_TRUE(tracker.refresh());

  // Losing the table counts as a change to no drives, and so does regaining it.
  table.set_unreadable(true);
  EXPECT_TRUE(tracker.refresh());
  EXPECT_FALSE(tracker.refresh());
  table.set_unreadable(false);
  EXPECT_TRUE(tracker.refresh());
}

TEST(DriveDeviceEvents, OnlyBlockDevicesComingOrGoing) {
  EXPECT_TRUE(is_drive_device_event("block", "add"));
  EXPECT_TRUE(is_drive_device_event("block", "remove"));
  EXPECT_FALSE(is_drive_device_event("block", "change"));
  EXPECT_FALSE(is_drive_device_event("usb", "add"));
  EXPECT_FALSE(is_drive_device_event("", ""));
}

// Counts the recorded events and checks each on the way: an event with another name, a payload or
// a target window fails the test but is still counted.
std::size_t drive_events(const shell::HeadlessShell& shell) {
  std::size_t count = 0;
  for (const auto& event : shell.recorded_events()) {
    EXPECT_EQ(event.event, "drives-changed");
    EXPECT_EQ(event.payload_json, "null");
    EXPECT_EQ(event.target, std::nullopt);
    ++count;
  }
  return count;
}

// Waits (bounded) until the shell has seen `count` events, then a little
// longer so that an extra event would show.
std::size_t settle(const shell::HeadlessShell& shell, std::size_t count) {
  // The deadline keeps a missing event from hanging the test; the caller's count comparison then
  // fails instead.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (shell.recorded_events().size() < count && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(100ms);
  return drive_events(shell);
}

TEST(DrivePolling, EmitsOnceForEachChangedDriveSet) {
  FakeMountTable table;  // outlives the watchers that read it
  test::AppFixture fixture;
  start_drive_polling(fixture.app(), {.mount_table = table.source(), .poll_interval = 10ms});
  // A second start does not add a second poll.
  start_drive_polling(fixture.app(), {.mount_table = table.source(), .poll_interval = 10ms});

  table.add(mount("/var/lib/docker/overlay2/x/merged", "overlay", 0));
  // With a count of 0 the waiting loop ends at once, and the 100 ms pause spans about ten polls of
  // 10 ms in which the overlay mount must stay silent.
  EXPECT_EQ(settle(fixture.shell(), 0), 0u);

  table.add(mount("/run/media/ann/CARD", "exfat"));
  // Counts are cumulative because the recorded events are not cleared: 1 after the card appears, 2
  // after it goes.
  EXPECT_EQ(settle(fixture.shell(), 1), 1u);

  table.remove("/run/media/ann/CARD");
  EXPECT_EQ(settle(fixture.shell(), 2), 2u);
}

TEST(DeviceChangeObserver, StartsOrSaysWhyNot) {
  FakeMountTable table;  // outlives the watchers that read it
  test::AppFixture fixture;
  const auto installed =
      install_device_change_observer(fixture.app(), {.mount_table = table.source()});
  if (!installed) {
    EXPECT_FALSE(installed.error().text().empty());
  } else {
    // Installed once; a second call keeps the first.
    EXPECT_EQ(test::result_text(
                  install_device_change_observer(fixture.app(), {.mount_table = table.source()})),
              "ok");
  }
  // If the first install worked, this call keeps it and the bad path does not matter; if it
  // failed, this one fails too. Either way both results agree.
  EXPECT_EQ(install_device_change_observer(fixture.app(), {.mountinfo = "/nonexistent/mountinfo"})
                .has_value(),
            installed.has_value());

  // A second app has no observer yet, so here the missing path is really tried and its error comes
  // through.
  test::AppFixture other;
  const auto unwatchable =
      install_device_change_observer(other.app(), {.mountinfo = "/nonexistent/mountinfo"});
  ASSERT_FALSE(unwatchable);
  EXPECT_EQ(unwatchable.error().text(),
            "Mount table cannot be watched: No such file or directory (os error 2)");
  EXPECT_EQ(unwatchable.error().kind(), ErrorKind::NotFound);
}

}  // namespace
}  // namespace tx::app::window_services
