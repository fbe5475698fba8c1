// What the drive health helper program reports about one drive: file system
// facts from the mount table and statvfs, the disk's model and bus from
// sysfs, and health counters from smartctl when it is installed (else the
// temperature the kernel's hwmon sensors expose). Read-only throughout.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fs/drive_health_report.h"
#include "fs/drive_system_paths.h"
#include "json/json.h"

namespace tx::fs {

struct DriveHealthProbeOptions {
  DriveSystemPaths paths;
  // Looked for in this order; the first that exists is run.
  std::vector<std::filesystem::path> smartctl_candidates = {
      "/usr/sbin/smartctl", "/sbin/smartctl", "/usr/local/sbin/smartctl", "/usr/bin/smartctl"};
};

// The bus word of a disk from its sysfs device path ("NVMe", "USB", "SATA",
// "SD", "MMC", "Virtual", "RAID", "SCSI"); empty when unknown.
std::string bus_type_of_disk(const std::filesystem::path& disk_folder);

// Facts read from smartctl's JSON report (`smartctl --json -a`), as one
// report object; `exit_status` is smartctl's bit mask.
DriveHealthReportLine reliability_from_smartctl(const json::Value& report, int exit_status);

// Writes the report lines for the drive mounted at `mount_point`, each one
// JSON object flushed at once, so that a helper killed half-way still
// leaves what it learned.
void report_drive_health(const std::string& mount_point, std::FILE* out,
                         const DriveHealthProbeOptions& options = {});

}  // namespace tx::fs
