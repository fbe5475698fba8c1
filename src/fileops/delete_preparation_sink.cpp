/*
 * Builds the callback that routes a delete's preparation events: stage reports become progress
 * events under the plain operation id, and JSON objects go to the health log with the hashed id
 * added. The callback keeps `app` by reference, so `app` must outlive it.
 */
#include "fileops/delete_preparation_sink.h"

#include <utility>

#include "core/health_log.h"
#include "operations/operation_events.h"
#include "operations/operation_health.h"

namespace tx::fileops {

DeletePreparationSink delete_preparation_event_sink(core::App& app, std::string op_id,
                                                    HealthSnapshotReader health) {
  // Hashed once here for all records, and before `op_id` is moved into the callback.
  std::string hashed_id = operations::hash_text_sha256_hex(op_id);
  return [&app, op_id = std::move(op_id), hashed_id = std::move(hashed_id),
          health = std::move(health)](const DeletePreparationEvent& event) {
    if (const auto* stage = std::get_if<DeletePreparationStageReport>(&event)) {
      operations::emit_operation_progress_now(app, op_id, stage->stage, stage->files_total,
                                              stage->bytes_total);
      return;
    }
    // A copy, because the event is const and keys are added below.
    json::Value details = std::get<json::Value>(event);
    if (!details.is_object()) return;
    details["opId"] = hashed_id;
    if (health) {
      if (const std::optional<json::Value> snapshot = health()) {
        json::Value age = nullptr;
        if (snapshot->is_object() && snapshot->contains("heartbeatAgeMs"))
          age = snapshot->at("heartbeatAgeMs");
        details["heartbeatAgeMs"] = std::move(age);
      }
    }
    core::append_health_event(app, kDeletePreparationHealthKind, std::move(details));
  };
}

}  // namespace tx::fileops
