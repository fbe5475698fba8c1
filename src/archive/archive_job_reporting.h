// How archive creation and extraction report: with an operation id through
// the registry ("op-progress", "op-complete"), without one straight to the
// windows as the first-generation "operation-progress" and
// "operation-complete". One report never goes both ways.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tx::core {
class App;
}

namespace tx::archive {

// The exact end text of a cancelled job; only it marks a user cancellation.
inline constexpr std::string_view kOperationCancelled = "Operation cancelled";

struct ArchiveJobCounts {
  std::uint64_t bytes_copied = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t files_completed = 0;
  std::uint64_t files_total = 0;
};

// A stage report ("Starting...", "Complete").
void report_archive_progress(core::App& app, const std::optional<std::string>& op_id, std::string_view kind,
                             std::string_view text, ArchiveJobCounts counts);

// A report about the file in work; the per-file counts reach only the
// registry's event.
void report_archive_file_progress(core::App& app, const std::optional<std::string>& op_id,
                                  std::string_view kind, std::string_view file, ArchiveJobCounts counts,
                                  std::uint64_t file_bytes_copied, std::uint64_t file_bytes_total);

// The end report. Does not unregister the id: the command handler does.
void finish_archive_job(core::App& app, const std::optional<std::string>& op_id, std::string_view kind,
                        bool success, std::uint64_t files_count, const std::optional<std::string>& error);

}  // namespace tx::archive
