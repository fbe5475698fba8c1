// Telling the interface that the set of drives may have changed: the event
// "drives-changed" (payload null) to every window, from two independent
// watchers that live as long as the application.
//
// - The device-change observer wakes at once when the kernel reports a
//   change of this process's mount table (poll() on mountinfo) or udev
//   reports a block device added or removed.
// - The drive poll compares the set of drive mount points every 1.5 s,
//   whether or not the observer saw anything, and with it the set of
//   portable devices mounted (phones and cameras, which the desktop mounts
//   outside the kernel's table), as a device node coming or going was
//   reported on the other system.
//
// Both run on dedicated threads: neither occupies a thread of the blocking
// pool, and both stop when the application's states go.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mount_table.h"
#include "shell/shell.h"

namespace tx::core {
class App;
}

namespace tx::app::window_services {

inline constexpr std::string_view kDrivesChangedEvent = "drives-changed";
inline constexpr std::chrono::milliseconds kDrivePollInterval{1500};

using MountTableSource = std::function<Result<std::vector<platform::MountEntry>>()>;

// This process's mount table from /proc/self/mountinfo.
MountTableSource system_mount_table();

// Remembers the last set of drive mount points and answers whether a new
// reading differs. A table that cannot be read counts as no drives at all,
// so losing and regaining it is reported like any other change.
class DriveSetTracker {
 public:
  explicit DriveSetTracker(MountTableSource source);
  bool refresh();
  const std::vector<std::string>& drives() const { return last_; }

 private:
  std::vector<std::string> read() const;

  MountTableSource source_;
  std::vector<std::string> last_;
};

void emit_drives_changed(shell::Shell& shell);

// A udev event that stands for a drive appearing or going: a block device
// added or removed.
bool is_drive_device_event(std::string_view subsystem, std::string_view action);

// The root URIs of the portable devices mounted now.
using DeviceRootSource = std::function<std::vector<std::string>()>;
DeviceRootSource system_device_roots();

struct DriveWatchOptions {
  MountTableSource mount_table = system_mount_table();
  // None: only drives are compared (the application passes the system's).
  DeviceRootSource device_roots;
  std::filesystem::path mountinfo = "/proc/self/mountinfo";
  std::chrono::milliseconds poll_interval = kDrivePollInterval;
};

// Starts the observer; fails (udev not running: Unsupported; mountinfo not
// watchable: the system's failure) and then only the poll reports changes.
// A second call does nothing.
Result<void> install_device_change_observer(core::App& app, DriveWatchOptions options = {});

// Starts the poll. A second call does nothing.
void start_drive_polling(core::App& app, DriveWatchOptions options = {});

}  // namespace tx::app::window_services
