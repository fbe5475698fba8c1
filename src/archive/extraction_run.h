// What the ZIP and the 7z/RAR passes of an extraction share: the request,
// the counters and their reports, the destination folder, admissions, the
// pause point, and writing one entry's content to its target.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "archive/archive_job_reporting.h"
#include "archive/archive_location.h"
#include "archive/extracted_file_writer.h"
#include "archive/extraction_job.h"
#include "archive/member_source.h"
#include "archive/publication_batch.h"

namespace tx::archive {

// Turns a failure of reading an entry's content into the kind's text.
using ReadFailure = std::function<Error(Error)>;

struct ExtractedEntry {
  std::string_view name;  // the normalised entry path, for reports and bounds
  std::uint64_t declared = 0;
  std::uint64_t packed = 0;  // the declared size where the kind stores none
};

class ExtractionRun {
 public:
  ExtractionRun(core::App& app, const ExtractionRequest& request);

  const ExtractionRequest& request() const { return request_; }
  ArchiveJobCounts& counts() { return counts_; }

  // The free space of the destination, asked once before the writing pass;
  // every entry must fit in it.
  void measure_free_space();

  // True when the operation was cancelled (a paused one waits here first).
  bool cancelled();

  // Makes a folder and its missing parents under a mode-1 admission. Only a
  // refused admission or a way out of the destination (quoting `entry`) is
  // a failure.
  Result<void> make_folder(const std::filesystem::path& folder, std::string_view entry);

  // Whether anything is at the target already (a link too, never followed).
  Result<bool> occupied(const std::filesystem::path& target, std::string_view entry);

  // Writes `source` to a staged file beside `target` and publishes it there
  // (replacing a file only with overwrite on); bounds the entry's size first.
  Result<void> write_file(const ExtractedEntry& entry, MemberSource& source, const std::filesystem::path& target,
                          const ReadFailure& read_failure);

  void report_file(std::string_view name, std::uint64_t copied, std::uint64_t total);

  // Publishes the written files that wait for the next batch. Called when a
  // batch is full and once after the pass, whatever its end.
  Result<void> publish_pending();

 private:
  Result<const DestinationFolder*> folder();

  core::App& app_;
  const ExtractionRequest& request_;
  ArchiveJobCounts counts_;
  std::optional<DestinationFolder> folder_;
  std::optional<std::uint64_t> free_bytes_;
  PublicationBatch batch_;
};

// The free space where the destination is, or would be made.
std::optional<std::uint64_t> destination_free_space(const std::filesystem::path& destination);

// The kinds' passes, called by the job.
Result<void> count_zip(ExtractionRun& run);
Result<void> extract_zip(ExtractionRun& run);
Result<void> count_stream_archive(ExtractionRun& run, ArchiveKind kind);
Result<void> extract_stream_archive(ExtractionRun& run, ArchiveKind kind);

}  // namespace tx::archive
