/*
 * Serves the sync command by lending it the copy, delete and free-space engines through one
 * adapter object. The sync code drives the order: it has pairs checked first, and the adapter
 * keeps what each passing check saw of its source so that the copy of that batch can reuse it.
 * Results of the engines are translated into the sync side's own report types. The adapter is
 * built per request, so those kept snapshots are not shared between sessions.
 */
#include "app/sync_execution_command.h"

#include <unordered_map>
#include <vector>

#include "app/delete_items_command.h"
#include "copyplan/copy_planning_state.h"
#include "copyplan/sync_copy.h"
#include "core/app.h"
#include "fileops/delete_operation.h"
#include "fileops/free_space.h"
#include "sync/sync_commands.h"

namespace tx::app {
namespace {

// The planning state is held by reference and must outlive this object; the recycle bin and health
// reader are owned copies, used again for each delete.
class ApplicationSyncEngines final : public sync::SyncEngines {
 public:
  ApplicationSyncEngines(copyplan::CopyPlanningState& planning, fileops::RecycleBinSystem recycle_bin,
                         fileops::HealthSnapshotReader health)
      : planning_(planning), recycle_bin_(std::move(recycle_bin)), health_(std::move(health)) {}

  // Returns the reason for refusing the pair, or nothing when it may be copied. A source checked
  // twice keeps the later snapshot, since insert_or_assign replaces the earlier one.
  std::optional<std::string> refuse_copy_pair(const sync::SyncCopyPair& pair) override {
    copyplan::SyncCopyCheck check = copyplan::check_sync_copy_action({pair.source, pair.destination});
    if (!check.refusal && check.source) checked_sources_.insert_or_assign(pair.source, *check.source);
    return std::move(check.refusal);
  }

  // Copies one batch whose pairs went through refuse_copy_pair. The report carries the answers as
  // they stand after the run, next to the outcome and one entry per source path.
  Result<sync::SyncCopyReport> copy(const sync::SyncOperation& operation, std::span<const sync::SyncCopyPair> pairs,
                                    bool skip_existing, records::LocalCopyConflictPolicy policy,
                                    bool skip_failures) override {
    std::vector<copyplan::SyncCopyAction> actions;
    actions.reserve(pairs.size());
    // The batch's pairs were all checked just before: their looks at the
    // sources stand for the plan's.
    for (const sync::SyncCopyPair& pair : pairs) {
      // Stays empty when the check kept no snapshot for this source; the pair is still passed on,
      // just without one.
      std::optional<fileops::SourceSnapshot> seen;
      if (auto found = checked_sources_.find(pair.source); found != checked_sources_.end()) seen = found->second;
      actions.push_back({pair.source, pair.destination, seen});
    }
    // Cleared before the run, not after it, because TX_TRY may return early. A failed batch would
    // otherwise leave its snapshots to be matched against a later one. The actions already hold
    // their own copies.
    checked_sources_.clear();
    const copyplan::CopyStart start{operation.app, operation.registry, planning_, operation.op_id,
                                    operation.control};
    auto run = TX_TRY(copyplan::run_checked_sync_copy(start, actions, skip_existing, policy, skip_failures));
    sync::SyncCopyReport report{.message = std::move(run.outcome.message),
                                .user_cancelled = run.outcome.user_cancelled,
                                .answers = {.replace_existing = run.replace_all,
                                            .skip_existing = run.skip_existing_items,
                                            .skip_failures = run.skip_failures}};
    for (fileops::CopyItemRecord& record : run.records) {
      const bool skipped = record.status == fileops::CopyItemStatus::Skipped;
      // Keyed by source path, so a source with two records keeps the last. The reason is taken
      // over only for skipped items.
      report.items.insert_or_assign(std::move(record.source),
                                    sync::SyncCopyItem{skipped ? "skipped" : "completed",
                                                       skipped ? std::move(record.reason) : std::nullopt});
    }
    return report;
  }

  // Deletes a single path through the general delete operation, with permanent off so that it goes
  // to the recycle bin. The span covers the caller's string itself, without a copy.
  Result<sync::SyncDeleteReport> trash(const sync::SyncOperation& operation, const std::string& path) override {
    const auto outcome = TX_TRY(fileops::run_delete_operation({.app = operation.app,
                                                               .registry = operation.registry,
                                                               .op_id = operation.op_id,
                                                               .control = operation.control,
                                                               .permanent = false,
                                                               .recycle_bin = recycle_bin_,
                                                               .health = health_},
                                                              std::span(&path, 1)));
    return sync::SyncDeleteReport{outcome.success, outcome.user_cancelled, outcome.message};
  }

  bool ensure_free_space(const sync::SyncOperation& operation, std::uint64_t bytes,
                         const std::string& root) override {
    // Operation name and label are fixed for sync; only the byte count and the destination vary
    // between calls.
    return fileops::ensure_destination_free_space(operation.app, operation.registry,
                                                  {.op_id = operation.op_id,
                                                   .operation = "sync",
                                                   .label = "Selected Sync items",
                                                   .required_bytes = bytes,
                                                   .destination = root});
  }

 private:
  copyplan::CopyPlanningState& planning_;
  // What `refuse_copy_pair` saw of the sources it passed, until their batch
  // is copied.
  std::unordered_map<std::string, fileops::SourceSnapshot> checked_sources_;
  fileops::RecycleBinSystem recycle_bin_;
  fileops::HealthSnapshotReader health_;
};

}  // namespace

core::Task<void> handle_execute_sync_session(core::Call call) {
  const auto request = call.arg<sync::ExecuteSyncRequest>("request");
  const auto config_dir = call.app().config_dir();
  // A config directory that cannot be resolved does not fail the request: the recycle bin is then
  // built with an empty optional.
  ApplicationSyncEngines engines(call.state<copyplan::CopyPlanningState>(),
                                 fileops::system_recycle_bin(config_dir ? std::optional(*config_dir) : std::nullopt),
                                 application_health_reader(call));
  // The request and the engines are locals of this coroutine, so they live in its frame until the
  // awaited session has finished, although they are passed on while it may be suspended.
  co_await sync::serve_execute_sync_session(call, request, engines);
}

}  // namespace tx::app
