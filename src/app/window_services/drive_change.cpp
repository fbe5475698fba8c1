/*
 * Reports possible drive changes to the windows from two threads, each running a loop that ends
 * when its stop descriptor becomes readable. The observer sleeps on the mount table and udev,
 * while the poll wakes at a fixed interval and compares drive and device lists with the previous
 * round. Each thread has its own tracker, so one change can be reported by both. Both threads
 * belong to one managed state whose mutex keeps a second start from creating another; destroying
 * that state stops and joins them.
 */
#include "app/window_services/drive_change.h"

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>

#include "core/app.h"
#include "platform/file_handle.h"
#include "remote/device_provider.h"

namespace tx::app::window_services {
using core::App;

namespace {

using platform::FileHandle;

struct UdevDeleter {
  void operator()(udev* context) const { udev_unref(context); }
  void operator()(udev_monitor* monitor) const { udev_monitor_unref(monitor); }
  void operator()(udev_device* device) const { udev_device_unref(device); }
};
using UdevContext = std::unique_ptr<udev, UdevDeleter>;
using UdevMonitor = std::unique_ptr<udev_monitor, UdevDeleter>;
using UdevDevice = std::unique_ptr<udev_device, UdevDeleter>;

// The udev getters may return null, from which a string_view must not be built.
std::string_view text_or_empty(const char* text) { return text ? text : std::string_view(); }

// A thread that runs a loop until its stop descriptor becomes readable.
class WatchThread {
 public:
  using Loop = std::function<void(int stop_fd)>;

  // Uses new because the constructor is private to this class. The object stays at one heap
  // address, which matters as the running thread holds its this pointer.
  static Result<std::unique_ptr<WatchThread>> start(Loop loop) {
    FileHandle stop(::eventfd(0, EFD_CLOEXEC));
    if (!stop.valid()) return fail_errno(errno);
    return std::unique_ptr<WatchThread>(new WatchThread(std::move(stop), std::move(loop)));
  }

  // An eventfd takes exactly eight bytes per write. Nobody reads the value back, so the descriptor
  // stays readable and the loop sees the stop even if it was busy at that moment. The join then
  // waits for the loop to return, so a loop that ignored the descriptor would block here.
  ~WatchThread() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto ignored = ::write(stop_.get(), &one, sizeof(one));
    thread_.join();
  }

 private:
  // The thread starts inside the initialiser list and reads stop_ at once, so stop_ must stay
  // declared before thread_.
  WatchThread(FileHandle stop, Loop loop)
      : stop_(std::move(stop)), thread_([this, loop = std::move(loop)] { loop(stop_.get()); }) {}

  FileHandle stop_;
  // Not the runtime: it blocks in poll() on the mount table and udev for the
  // application's whole life, which would take a blocking-pool thread away
  // from the commands for good.
  std::thread thread_;
};

// Waits for the stop descriptor or one of the others; false once stopped
// (or when waiting itself fails).
bool wait_for_events(std::vector<pollfd>& watched, int timeout_ms) {
  for (pollfd& entry : watched) entry.revents = 0;
  // A signal only interrupts the wait, which then begins again with the full timeout.
  while (::poll(watched.data(), watched.size(), timeout_ms) < 0) {
    if (errno != EINTR) return false;
  }
  // The stop descriptor must be the first entry. A timeout also gives true, since nothing was set
  // on it; run_poll relies on that for its rounds.
  return watched.front().revents == 0;
}

// What the observer watches, opened before its thread starts so that a
// failure can be reported to the caller.
struct ObserverSources {
  // Members are released in reverse order, so the monitor goes before the udev context it was made
  // from.
  FileHandle mountinfo;
  UdevContext context;
  UdevMonitor monitor;
};

std::unexpected<Error> udev_unavailable(std::string text) {
  return fail_text(ErrorKind::Unsupported, std::move(text));
}

Result<ObserverSources> open_observer_sources(const std::filesystem::path& mountinfo) {
  ObserverSources sources;
  sources.mountinfo = FileHandle(::open(mountinfo.c_str(), O_RDONLY | O_CLOEXEC));
  if (!sources.mountinfo.valid()) {
    Error error = Error::from_errno(errno, mountinfo.string());
    // The text is composed first because the next line moves the error away.
    std::string text = "Mount table cannot be watched: " + error.os_text();
    return fail(std::move(error).with_fixed_text(std::move(text)));
  }
  // Without the daemon the monitor would open fine and never hear a thing.
  if (::access("/run/udev/control", F_OK) != 0) return udev_unavailable("udev is not running");
  sources.context.reset(udev_new());
  if (!sources.context) return udev_unavailable("udev is unavailable");
  // The name "udev" selects events sent after the daemon has processed the device, not the raw
  // kernel ones. The filter is set before receiving is enabled, and its null device type lets
  // whole disks and partitions through.
  sources.monitor.reset(udev_monitor_new_from_netlink(sources.context.get(), "udev"));
  if (!sources.monitor) return udev_unavailable("udev monitor is unavailable");
  if (udev_monitor_filter_add_match_subsystem_devtype(sources.monitor.get(), "block", nullptr) < 0 ||
      udev_monitor_enable_receiving(sources.monitor.get()) < 0)
    return udev_unavailable("udev monitor cannot receive block device events");
  return sources;
}

void run_observer(shell::Shell& shell, ObserverSources& sources, DriveSetTracker& tracker,
                  int stop_fd) {
  // The loop below addresses these entries by index: 0 is stop, 1 the mount table, 2 udev. The
  // kernel signals a changed mountinfo as an exceptional condition, hence POLLPRI; asking for
  // POLLIN would wake at once every time, as the file can always be read.
  std::vector<pollfd> watched = {{stop_fd, POLLIN, 0},
                                 {sources.mountinfo.get(), POLLPRI, 0},
                                 {udev_monitor_get_fd(sources.monitor.get()), POLLIN, 0}};
  while (wait_for_events(watched, -1)) {
    // Mounts of pseudo file systems change the table too; only a changed
    // drive set is worth an event.
    if ((watched[1].revents & (POLLPRI | POLLERR)) && tracker.refresh()) emit_drives_changed(shell);
    if (watched[2].revents & POLLIN) {
      // Takes one device per wake; if more are queued, the descriptor is still readable and the
      // next wait returns at once. The two text views point into the device and are used only
      // while it lives.
      const UdevDevice device(udev_monitor_receive_device(sources.monitor.get()));
      if (device && is_drive_device_event(text_or_empty(udev_device_get_subsystem(device.get())),
                                          text_or_empty(udev_device_get_action(device.get()))))
        emit_drives_changed(shell);
    }
  }
}

void run_poll(shell::Shell& shell, DriveSetTracker& tracker, const DeviceRootSource& device_roots,
              std::chrono::milliseconds interval, int stop_fd) {
  std::vector<pollfd> watched = {{stop_fd, POLLIN, 0}};
  // The first list is the baseline, so devices present at the start are not reported.
  std::vector<std::string> devices = device_roots ? device_roots() : std::vector<std::string>{};
  while (wait_for_events(watched, static_cast<int>(interval.count()))) {
    // Both comparisons run in every round and share one flag: a drive and a phone that appear
    // within the same interval cause one event, not two.
    bool changed = tracker.refresh();
    if (device_roots) {
      std::vector<std::string> now = device_roots();
      if (now != devices) {
        devices = std::move(now);
        changed = true;
      }
    }
    if (changed) emit_drives_changed(shell);
  }
}

}  // namespace

// Managed state that owns the two watchers, so that they stop before the
// rest of the application goes.
class DriveChangeWatch {
 public:
  // Guards both pointers below; each starter holds it from its check until the new thread is
  // stored.
  std::mutex mutex;
  std::unique_ptr<WatchThread> observer;
  std::unique_ptr<WatchThread> poll;
};

namespace {

// Whichever watcher starts first creates the state, so the two can be started in either order.
DriveChangeWatch& drive_change_watch(App& app) {
  app.states().try_manage<DriveChangeWatch>();
  return *app.states().find<DriveChangeWatch>();
}

}  // namespace

DeviceRootSource system_device_roots() {
  return [] {
    std::vector<std::string> roots;
    if (auto devices = remote::device_provider().devices()) {
      for (auto& device : *devices) roots.push_back(std::move(device.root_uri));
    }
    // run_poll compares the lists in order, so {a, b} followed by {b, a} would look like a change
    // without the sort. A failed device query gives an empty list.
    std::ranges::sort(roots);
    return roots;
  };
}

MountTableSource system_mount_table() {
  return [] { return platform::read_mount_table(); };
}

// The first reading happens here, so source_ must be initialised before last_. Drives mounted at
// construction count as known.
DriveSetTracker::DriveSetTracker(MountTableSource source)
    : source_(std::move(source)), last_(read()) {}

std::vector<std::string> DriveSetTracker::read() const {
  std::vector<std::string> points;
  const auto table = source_();
  if (!table) return points;
  for (const platform::MountEntry& drive : platform::list_user_drives(*table))
    points.push_back(drive.mount_point);
  return points;
}

// Compares with the previous reading, not the first. From {"/media/usb"}, a reading of {} gives
// true, a second {} gives false, and the drive's return gives true again.
bool DriveSetTracker::refresh() {
  std::vector<std::string> current = read();
  if (current == last_) return false;
  last_ = std::move(current);
  return true;
}

void emit_drives_changed(shell::Shell& shell) {
  shell.emit(kDrivesChangedEvent, std::nullopt);
}

bool is_drive_device_event(std::string_view subsystem, std::string_view action) {
  return subsystem == "block" && (action == "add" || action == "remove");
}

Result<void> install_device_change_observer(App& app, DriveWatchOptions options) {
  DriveChangeWatch& watch = drive_change_watch(app);
  std::lock_guard lock(watch.mutex);
  if (watch.observer) return {};
  // The sources are opened before the tracker takes its baseline, so a mount made in between is in
  // the baseline and one made later wakes the thread. On failure the observer pointer stays null
  // and a later call can try again.
  auto sources =
      std::make_shared<ObserverSources>(TX_TRY(open_observer_sources(options.mountinfo)));
  shell::Shell& shell = app.shell();
  watch.observer = TX_TRY(WatchThread::start(
      [&shell, sources = std::move(sources),
       tracker = std::make_shared<DriveSetTracker>(std::move(options.mount_table))](int stop_fd) {
        run_observer(shell, *sources, *tracker, stop_fd);
      }));
  return {};
}

void start_drive_polling(App& app, DriveWatchOptions options) {
  DriveChangeWatch& watch = drive_change_watch(app);
  std::lock_guard lock(watch.mutex);
  if (watch.poll) return;
  // Captured by reference in the thread, so the shell must outlive the managed watch state.
  shell::Shell& shell = app.shell();
  auto thread = WatchThread::start(
      [&shell, interval = options.poll_interval, device_roots = std::move(options.device_roots),
       tracker = std::make_shared<DriveSetTracker>(std::move(options.mount_table))](int stop_fd) {
        run_poll(shell, *tracker, device_roots, interval, stop_fd);
      });
  // A thread that cannot be started is not reported; the pointer stays null, so a later call tries
  // again.
  if (thread) watch.poll = std::move(*thread);
}

}  // namespace tx::app::window_services
