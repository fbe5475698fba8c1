// The bounded, read-only hardware and health query of one drive. It runs the
// drive health helper (a separate program, so a stuck device or tool can be
// killed without harming the process) and reads the JSON lines it prints.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "fs/drive_records.h"

namespace tx::fs {

// The environment variable through which the helper learns its drive (the
// mount point).
inline constexpr std::string_view kDriveLetterVariable = "TX_DRIVE_LETTER";

// Fills `stats` from the helper's output: one JSON object per line; blank,
// unparsable and non-object lines are skipped; later lines override earlier
// ones key by key; values of the wrong kind or out of range are ignored.
void apply_health_report(std::string_view output, DriveStats& stats);

// The helper installed beside the running executable.
std::filesystem::path default_drive_health_helper();

// Process-wide: at most one query runs at a time, and a second caller is
// answered "busy" rather than queued.
class DriveHealthQuery {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{40};
  static constexpr std::chrono::milliseconds kTimeLimit{10'000};

  explicit DriveHealthQuery(std::filesystem::path helper = default_drive_health_helper(),
                            std::chrono::milliseconds time_limit = kTimeLimit);

  // Fills the record in place (`run_drive_health_query`).
  void run(const std::string& mount_point, DriveStats& stats);

 private:
  std::filesystem::path helper_;
  std::chrono::milliseconds time_limit_;
  std::mutex running_;
};

}  // namespace tx::fs
