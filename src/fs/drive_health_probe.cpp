/*
 * Writes what can be learned about one mounted drive as JSON lines, cheapest facts first. The
 * mount point is matched to a mount entry, whose device numbers lead to the whole disk's sysfs
 * folder, which in turn gives model, bus and the device name handed to smartctl. Each stage writes
 * its own line before the next begins, so a slow disk tool can't hold back the earlier facts. If
 * smartctl gives no JSON object, only a kernel temperature sensor is tried.
 */
#include "fs/drive_health_probe.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>

#include "fs/drive_list.h"
#include "fs/drive_sysfs.h"
#include "platform/file_handle.h"

extern char** environ;

namespace tx::fs {
namespace stdfs = std::filesystem;

namespace {

// The flush after the newline matters: buffered text would be lost if the process were killed
// during a later, slower step.
void write_line(std::FILE* out, const DriveHealthReportLine& line) {
  const std::string text = json::to_text(line);
  std::fputs(text.c_str(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

// Path fragments of a disk's device, in the order they are tested: a USB
// enclosure holds a SCSI or SATA bridge, so USB comes first.
struct BusFragment {
  std::string_view fragment;
  std::string_view bus;
};
// The first match wins, so order is part of the data. A path holding both "/usb" and "/target" is
// USB, and "/devices/virtual/block/md0" must meet the RAID row before the general
// "/devices/virtual/" one.
constexpr std::array<BusFragment, 7> kBusFragments = {{
    {"/usb", "USB"},
    {"/nvme", "NVMe"},
    {"/ata", "SATA"},
    {"/virtio", "Virtual"},
    {"/devices/virtual/block/md", "RAID"},
    {"/devices/virtual/", "Virtual"},
    {"/target", "SCSI"},
}};

struct Captured {
  bool started = false;
  int exit_status = 0;
  std::string out;
};

// Runs a program with arguments (no shell) and collects its standard output.
Captured capture(const stdfs::path& program, std::vector<std::string> args) {
  // A result with `started` false means the pipe or the spawn failed; `out` is then empty and
  // `exit_status` still 0, so callers must test `started` first.
  Captured result;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  platform::FileHandle read_end(fds[0]);
  platform::FileHandle write_end(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The duplicate on standard output loses the close-on-exec flag, while the original pipe ends
  // keep it and close when the program starts.
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  const std::string name = program.string();
  argv.push_back(const_cast<char*>(name.c_str()));
  // `args` is taken by value, so its strings are writable and stay alive until the spawn call has
  // used these pointers.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, name.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end has to go before reading, or the loop below would never see
  // end of file.
  write_end.reset();
  if (failed != 0) return result;
  result.started = true;
  std::array<char, 8192> buffer;
  // Output is read to its end before waiting for the child; waiting first could hang both sides
  // once the pipe is full.
  for (;;) {
    const ssize_t got = ::read(read_end.get(), buffer.data(), buffer.size());
    if (got > 0) {
      result.out.append(buffer.data(), static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit code. 0xFF has every bit of the mask set, so 0xFF & 0x2
  // is non-zero and reliability_from_smartctl takes its failure branch.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 0xFF;
  return result;
}

// Walks nested objects one key at a time and returns a pointer into `value`, so the result is
// valid only as long as the report is. A missing key or a non-object on the way gives null.
const json::Value* at_path(const json::Value& value, std::initializer_list<const char*> keys) {
  const json::Value* node = &value;
  for (const char* key : keys) {
    if (!node->is_object()) return nullptr;
    const auto found = node->find(key);
    if (found == node->end()) return nullptr;
    node = &*found;
  }
  return node;
}

std::optional<double> number_at(const json::Value& report, std::initializer_list<const char*> keys) {
  const json::Value* found = at_path(report, keys);
  if (found && found->is_number()) return found->get<double>();
  return std::nullopt;
}

// Accepts unsigned integers only, so a negative or fractional number counts as absent rather than
// being converted.
std::optional<std::uint64_t> count_at(const json::Value& report, std::initializer_list<const char*> keys) {
  const json::Value* found = at_path(report, keys);
  if (found && found->is_number_unsigned()) return found->get<std::uint64_t>();
  return std::nullopt;
}

std::optional<double> hwmon_temperature(const stdfs::path& disk) {
  // NVMe controllers list hwmonN directly under the device; SATA disks
  // (drivetemp) under device/hwmon/.
  std::error_code error;
  for (const stdfs::path& base : {disk / "device", disk / "device" / "hwmon", disk / "device" / "device"}) {
    // With the error argument, a folder that can't be opened yields an empty range and the search
    // moves on to the next base.
    for (const auto& entry : stdfs::directory_iterator(base, error)) {
      if (!entry.path().filename().string().starts_with("hwmon")) continue;
      const auto millidegrees = read_sysfs_attribute(entry.path() / "temp1_input");
      if (!millidegrees || millidegrees->empty()) continue;
      try {
        // The sensor gives thousandths of a degree: "41000" becomes 41.0. Text that isn't a number
        // throws, and the next sensor is tried.
        return std::stod(*millidegrees) / 1000.0;
      } catch (const std::exception&) {
      }
    }
  }
  return std::nullopt;
}

std::optional<stdfs::path> find_smartctl(const DriveHealthProbeOptions& options) {
  for (const auto& candidate : options.smartctl_candidates)
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  return std::nullopt;
}

void report_reliability(const stdfs::path& disk, std::FILE* out, const DriveHealthProbeOptions& options) {
  if (const auto smartctl = find_smartctl(options)) {
    const std::string device = "/dev/" + disk.filename().string();
    const Captured run = capture(*smartctl, {"--json", "-a", device});
    // Parsing without exceptions turns empty or broken output into a non-object value, which leads
    // to the sensor fallback below. A report that parses is final, even if it says the device was
    // refused.
    const json::Value report = json::Value::parse(run.out, nullptr, false);
    if (run.started && report.is_object()) {
      write_line(out, reliability_from_smartctl(report, run.exit_status));
      return;
    }
  }
  DriveHealthReportLine line;
  line.temperature_celsius = hwmon_temperature(disk);
  line.reliability_status = line.temperature_celsius ? "available" : "unsupported";
  write_line(out, line);
}

}  // namespace

std::string bus_type_of_disk(const stdfs::path& disk_folder) {
  std::error_code error;
  // Entries under sysfs's block folder are links; the resolved path is what names the buses the
  // disk hangs from.
  const std::string device = stdfs::canonical(disk_folder, error).string();
  if (error) return {};
  // Memory cards are settled before the table, which has no row for them. Whatever doesn't read
  // exactly "MMC" is reported as "SD".
  if (device.find("/mmc") != std::string::npos) {
    return read_sysfs_attribute(disk_folder / "device" / "type") == "MMC" ? "MMC" : "SD";
  }
  for (const auto& [fragment, bus] : kBusFragments)
    if (device.find(fragment) != std::string::npos) return std::string(bus);
  return {};
}

DriveHealthReportLine reliability_from_smartctl(const json::Value& report, int exit_status) {
  DriveHealthReportLine line;
  // Bit 1: the device could not be opened (typically no permission).
  if ((exit_status & 0x2) != 0) {
    const json::Value* messages = at_path(report, {"smartctl", "messages"});
    // The first letter is left out so that both "Permission denied" and "permission denied" match.
    const bool denied = messages && messages->dump().find("ermission denied") != std::string::npos;
    line.reliability_status = denied ? "access_denied" : "failed";
    return line;
  }
  if (const json::Value* passed = at_path(report, {"smart_status", "passed"}); passed && passed->is_boolean()) {
    const auto warning = count_at(report, {"nvme_smart_health_information_log", "critical_warning"});
    // A failed self-assessment outranks the warning bits. Passed with critical_warning 4 gives
    // "Warning"; passed with 0, or with no such field as on a SATA disk, gives "Healthy".
    line.health_status = !passed->get<bool>() ? "Unhealthy" : warning.value_or(0) != 0 ? "Warning" : "Healthy";
  }
  line.temperature_celsius = number_at(report, {"temperature", "current"});
  line.power_on_hours = number_at(report, {"power_on_time", "hours"});
  line.wear_percentage = number_at(report, {"nvme_smart_health_information_log", "percentage_used"});
  line.read_errors = count_at(report, {"nvme_smart_health_information_log", "media_errors"});
  if (const json::Value* table = at_path(report, {"ata_smart_attributes", "table"}); table && table->is_array()) {
    for (const auto& attribute : *table) {
      // Attribute 187's raw count replaces the NVMe figure set above. If that raw value isn't an
      // unsigned integer, read_errors ends up empty.
      if (count_at(attribute, {"id"}) == 187u) line.read_errors = count_at(attribute, {"raw", "value"});
    }
  }
  // These test presence, not size: a report whose only counter is zero media errors is still
  // "available". The health verdict alone doesn't count.
  const bool any_counter = line.temperature_celsius || line.power_on_hours || line.wear_percentage ||
                           line.read_errors;
  line.reliability_status = any_counter ? "available" : "unsupported";
  return line;
}

void report_drive_health(const std::string& mount_point, std::FILE* out,
                         const DriveHealthProbeOptions& options) {
  std::optional<platform::MountEntry> drive;
  for (auto& entry : read_user_drives(options.paths))
    if (entry.mount_point == mount_point) drive = std::move(entry);
  if (!drive) {
    write_line(out, {.query_status = "unsupported"});
    return;
  }

  DriveHealthReportLine volume{.file_system = drive->fs_type};
  struct statvfs info {};
  // A failed statvfs only leaves the allocation unit unset; the file system name is still
  // reported.
  if (::statvfs(mount_point.c_str(), &info) == 0)
    volume.allocation_unit_size = static_cast<std::uint64_t>(info.f_frsize != 0 ? info.f_frsize : info.f_bsize);
  write_line(out, volume);

  const auto disk = whole_disk_folder({drive->device_major, drive->device_minor}, options.paths);
  if (!disk) {
    write_line(out, {.query_status = "unsupported"});
    return;
  }
  std::string model = read_sysfs_attribute(*disk / "device" / "model").value_or("");
  if (model.empty()) model = read_sysfs_attribute(*disk / "device" / "name").value_or("");
  // "available" is written before the health counters are gathered, so a reader that stops this
  // program later can still tell that the disk itself was identified.
  write_line(out, {.model = model, .bus_type = bus_type_of_disk(*disk), .query_status = "available"});
  report_reliability(*disk, out, options);
}

}  // namespace tx::fs
