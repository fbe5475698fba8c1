/*
 * Serves the two delete commands by pairing each call with a reader of the application's health
 * state, then awaiting the file engine's coroutine with both.
 */
#include "app/delete_items_command.h"

#include "app/lifecycle/app_health_state.h"
#include "core/app.h"
#include "core/runtime.h"
#include "fileops/delete_commands.h"
#include "fileops/provider_delete_command.h"

namespace tx::app {

fileops::HealthSnapshotReader application_health_reader(const core::Call& call) {
  fileops::HealthSnapshotReader health;
  if (const auto* state = call.app().states().find<lifecycle::AppHealthState>()) {
    // The lambda holds a bare pointer, so the state must outlive the reader. The snapshot is taken
    // whenever the reader runs, not here.
    health = [state]() -> std::optional<json::Value> {
      return lifecycle::snapshot_health_state(*state);
    };
  }
  return health;
}

core::Task<void> handle_delete_items_v2(core::Call call) {
  fileops::HealthSnapshotReader health = application_health_reader(call);
  co_await fileops::serve_delete_items_v2(call, health);
}

core::Task<void> handle_delete_provider_local_sources(core::Call call) {
  fileops::HealthSnapshotReader health = application_health_reader(call);
  co_await fileops::serve_delete_provider_local_sources(call, health);
}

}  // namespace tx::app
