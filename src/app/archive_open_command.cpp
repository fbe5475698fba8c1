/*
 * Joins the archive layer's member opening to the default-program launcher and awaits the whole
 * job.
 */
#include "app/archive_open_command.h"

#include "archive/archive_job_commands.h"
#include "archive/member_open.h"
#include "fs/open_target.h"

namespace tx::app {

core::Task<void> handle_open_archive_file(core::Call call) {
  // Static, so the job table is built once and outlives every suspension of the coroutine.
  static const archive::ArchiveJobs jobs{
      .open = [](core::App& app, operations::OperationRegistry&, archive::OpenJobInput input) {
        return archive::open_archive_member(app, std::move(input), fs::launch_default_application);
      }};
  co_await archive::run_open_archive_file(call, jobs);
}

}  // namespace tx::app
