// The handler half of the whole-archive commands (`create_archive`,
// `extract_archive`, `test_archive`, `open_archive_file`): arguments, the
// order of the registry calls, the job on the blocking pool, and the reply.
// The jobs themselves are handed in, so the handlers serve whichever jobs the
// application names and tests drive them with stand-ins.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/call.h"
#include "core/runtime.h"
#include "operations/operation_registry.h"
#include "records/archive_reply_records.h"

namespace tx::archive {

struct PackJobInput {
  std::vector<std::string> sources;
  std::string destination;
  std::optional<std::string> compression;
  std::optional<std::string> op_id;
  std::optional<bool> overwrite;
};

struct ExtractJobInput {
  std::string archive_path;
  std::string destination;
  std::optional<std::string> op_id;
  std::optional<std::string> password;
  std::optional<std::string> file_mask;
  std::optional<bool> preserve_paths;
  std::optional<bool> overwrite;
};

struct TestJobInput {
  std::string archive_path;
  std::optional<std::string> password;
};

struct OpenJobInput {
  std::string path;  // archive path, "::" and the member path
  bool extract_all = false;
  std::optional<std::string> password;
  std::string op_id;
};

// Each job runs on the blocking pool with the application and the registry;
// what it throws is a failed task.
struct ArchiveJobs {
  std::function<Result<void>(core::App&, operations::OperationRegistry&, PackJobInput)> pack;
  std::function<Result<void>(core::App&, operations::OperationRegistry&, ExtractJobInput)> extract;
  std::function<Result<records::ArchiveTestResult>(TestJobInput)> test;
  std::function<Result<void>(core::App&, operations::OperationRegistry&, OpenJobInput)> open;
};

core::Task<void> run_create_archive(core::Call& call, const ArchiveJobs& jobs);
core::Task<void> run_extract_archive(core::Call& call, const ArchiveJobs& jobs);
core::Task<void> run_test_archive(core::Call& call, const ArchiveJobs& jobs);
core::Task<void> run_open_archive_file(core::Call& call, const ArchiveJobs& jobs);

}  // namespace tx::archive
