// The state of one copy run, owned by the run and lent to the per-item copy
// and the copy prompts: counters, the bounded failure lines, the item
// records, the admission held for the whole run and the decision flags the
// prompts set. Used by the run's thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fileops/copy_plan.h"
#include "operations/admission_state.h"
#include "operations/control_table.h"
#include "records/file_operation_records.h"
#include "records/queue_records.h"

namespace tx::core {
class App;
}
namespace tx::operations {
class OperationRegistry;
}

namespace tx::fileops {

inline constexpr std::size_t kMostListedFailures = 128;


enum class CopyItemStatus : std::uint8_t { Completed, Skipped };

struct CopyItemRecord {
  std::string source;
  std::optional<std::string> reason;
  CopyItemStatus status = CopyItemStatus::Completed;
  bool is_directory = false;
};

struct CopyRunState {
  CopyRunState(core::App& app, operations::OperationRegistry& registry, std::string op_id,
               operations::OperationControl control);

  core::App& app;
  operations::OperationRegistry& registry;
  std::string op_id;
  operations::OperationControl control;
  // Prompts may only be raised while the run holds it.
  operations::OperationAdmission admission;

  std::vector<std::string> failure_lines;
  std::vector<CopyItemRecord> records;
  std::uint64_t bytes_total = 0;
  std::uint64_t files_total = 1;
  std::uint64_t bytes_done = 0;
  std::uint64_t files_done = 0;
  std::uint64_t processed = 0;
  std::uint64_t failed = 0;
  std::uint64_t omitted = 0;

  bool skip_all = false;
  bool replace_all = false;
  bool merge = false;
  bool skip_existing = false;
  records::LocalCopyConflictPolicy policy = records::LocalCopyConflictPolicy::Prompt;

  // The folder last made or found for an item, so its siblings skip the check.
  std::string prepared_folder;

  bool cancelled() const { return control.cancelled().load(); }
};

// One completed item: counters, its record and one progress report.
void record_copy_completed(CopyRunState& state, const std::string& source, std::uint64_t bytes,
                           bool is_directory);
// `count` items skipped (at least 1) under one record and at most one
// failure line; the others count as omitted once 128 lines are listed.
void record_copy_skipped(CopyRunState& state, const std::string& source, std::string reason,
                         std::uint64_t bytes, std::uint64_t count);

// The cancelled outcome with what the run did before.
records::FileOperationOutcome make_copy_cancelled_outcome(CopyRunState& state);
// The summary at the end of the plan.
records::FileOperationOutcome make_copy_summary(CopyRunState& state);

}  // namespace tx::fileops
