#include "app/managed_state_setup.h"

#include "archive/archive_recovery.h"
#include "config/app_update_state.h"
#include "config/config_recovery_state.h"
#include "config/secret_vault_state.h"
#include "app/lifecycle/app_health_state.h"
#include "copyplan/copy_planning_state.h"
#include "fs/drive_health_query.h"
#include "fs/launch_commands.h"
#include "fs/folder_size.h"
#include "fs/open_target.h"
#include "fs/watcher_state.h"
#include "media/modern_image.h"
#include "operations/operation_registry.h"
#include "operations/provider_operations.h"
#include "remote/remote_state.h"
#include "shell/resource_table.h"
#include "sync/sync_session.h"
#include "viewers/viewer_media_origin.h"
#include "viewers/viewer_security.h"

namespace tx::app {
using core::App;


// The order is fixed: states built later may look up earlier ones, and they
// are dropped in reverse. States of subsystems not built yet join their place
// in this list as they come.
void register_managed_states(App& app) {
  core::ManagedStates& states = app.states();
  states.manage<viewers::ViewerSecurity>();
  states.manage<viewers::ViewerMediaOrigin>();
  states.manage<shell::WindowResources>();
  states.manage<remote::RemoteState>();
  states.manage<fs::WatcherState>();
  states.manage<operations::OperationRegistry>();
  states.manage<operations::ProviderOperations>();
  states.manage<copyplan::CopyPlanningState>();
  states.manage<config::ConfigRecoveryState>();
  states.manage<archive::ArchiveRecoveryState>();
  states.manage<config::AppUpdateState>();
  states.manage<sync::SyncSessionRegistry>();
  states.manage<config::SecretVaultState>();
  states.manage<lifecycle::AppHealthState>();
  states.manage<fs::DriveHealthQuery>();
  states.manage<fs::ExternalTargetOpener>();
  states.manage<fs::ProgramLaunchers>();
  states.manage<fs::CalculationAbortFlag>();
  states.manage<media::DecodeGate>();
}

}  // namespace tx::app
