// What both directions of an archive copy share: the counting pass that sets
// the totals, the progress report (in millionths of a file when no bytes
// were counted) and the pause point.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "archive/archive_job_reporting.h"
#include "operations/progress_throttle.h"

namespace tx::core {
class App;
}

namespace tx::archive {


inline constexpr std::string_view kCopyOperation = "copy";
inline constexpr std::uint64_t kFileUnits = 1'000'000;

struct CopyCounts {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
};

// Members of a read-only (7z, RAR, self-extracting) or encrypted ZIP
// archive cannot be copied into another archive; an archive that cannot be
// examined passes here and fails when it is read.
Result<void> check_copy_source_archive(std::string_view archive_path);

// Local files and folders (links not followed, unreadable parts skipped) and
// the file members of ZIP archives under each member path. Read-only or
// encrypted source archives, and archives that cannot be read, fail.
Result<CopyCounts> count_archive_copy_sources(const std::vector<std::string>& sources);

struct CopyProgress {
  std::string_view current_item;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::uint64_t item_done = 0;
  std::uint64_t item_size = 0;
};

// The counts sent for a report: as given with a bytes total, else in units
// of a millionth of a file.
operations::ProgressCounts archive_copy_progress_counts(const CopyProgress& progress);

// Nothing without an operation id; the registry throttles the rest.
void report_archive_copy_progress(core::App& app, const std::optional<std::string>& op_id,
                                  const CopyProgress& progress);

// Waits while the operation is paused; true when it is cancelled. False at
// once without an id or a registry.
bool wait_if_archive_job_paused(core::App& app, const std::optional<std::string>& op_id);

}  // namespace tx::archive
