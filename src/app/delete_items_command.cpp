#include "app/delete_items_command.h"

#include "app/lifecycle/app_health_state.h"
#include "core/app.h"
#include "core/runtime.h"
#include "fileops/delete_commands.h"

namespace tx::app {

core::Task<void> handle_delete_items_v2(core::Call call) {
  fileops::HealthSnapshotReader health;
  if (const auto* state = call.app().states().find<lifecycle::AppHealthState>()) {
    health = [state]() -> std::optional<json::Value> {
      return lifecycle::snapshot_health_state(*state);
    };
  }
  co_await fileops::serve_delete_items_v2(call, health);
}

}  // namespace tx::app
