#include "archive/extraction_commands.h"

#include "archive/archive_job_commands.h"
#include "archive/extraction_job.h"

namespace tx::archive {

core::Task<void> handle_extract_archive(core::Call call) {
  static const ArchiveJobs jobs{.extract = extract_archive_task};
  co_await run_extract_archive(call, jobs);
}

}  // namespace tx::archive
