// What a synchronisation asks of the engines beneath the application: the
// copy engine, the Trash delete and the free-space question. They live in
// subsystems this one may not include, so the application hands them in
// (src/app/sync_execution_command.cpp); tests hand in scripted ones.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "operations/control_table.h"
#include "records/queue_records.h"

namespace tx::core {
class App;
}
namespace tx::operations {
class OperationRegistry;
}

namespace tx::sync {

// The registered operation the engines work for.
struct SyncOperation {
  core::App& app;
  operations::OperationRegistry& registry;
  const std::string& op_id;
  const operations::OperationControl& control;
};

struct SyncCopyPair {
  std::string source;
  std::string destination;  // the full path the copy gets
};

// One source the copy engine handled: "completed" (no reason) or "skipped".
struct SyncCopyItem {
  std::string status;
  std::optional<std::string> reason;
};

// The answers "for all" that a copy's prompts were given. They hold for
// the rest of the run: the run hands them to the engine call of every
// later batch, so the user is not asked again at each batch of 128.
struct SyncCopyAnswers {
  bool replace_existing = false;  // "replace_all" at an existing destination
  bool skip_existing = false;     // "skip_all" at an existing destination
  bool skip_failures = false;     // "skip_all" at a failed item
  friend bool operator==(const SyncCopyAnswers&, const SyncCopyAnswers&) = default;
};

struct SyncCopyReport {
  std::string message;
  bool user_cancelled = false;
  // Those standing at the end of the call, the ones handed in included.
  SyncCopyAnswers answers;
  // By the source text exactly as handed in; failed sources are absent.
  std::map<std::string, SyncCopyItem, std::less<>> items;
};

struct SyncDeleteReport {
  bool success = false;
  bool user_cancelled = false;
  std::string message;
};

class SyncEngines {
 public:
  virtual ~SyncEngines() = default;

  // The checks the copy makes of one pair before anything is planned (the
  // same item on both sides, a source that cannot be inspected, a target
  // inside its source): nothing, or the refusal text.
  virtual std::optional<std::string> refuse_copy_pair(const SyncCopyPair& pair) = 0;
  // Plans and copies pairs that passed those checks. The run's standing
  // answers come in as `policy` ("replace_all" and "skip_all" at an existing
  // destination) and `skip_failures`. An error ends the whole call; a
  // cancellation is a report.
  virtual Result<SyncCopyReport> copy(const SyncOperation& operation, std::span<const SyncCopyPair> pairs,
                                      bool skip_existing, records::LocalCopyConflictPolicy policy,
                                      bool skip_failures) = 0;
  // Moves one item to the Trash.
  virtual Result<SyncDeleteReport> trash(const SyncOperation& operation, const std::string& path) = 0;
  // Whether `bytes` fit on the file system of `root`, asking the user to
  // make room while they do not; false when the user gives up or cancels.
  virtual bool ensure_free_space(const SyncOperation& operation, std::uint64_t bytes,
                                 const std::string& root) = 0;
};

}  // namespace tx::sync
