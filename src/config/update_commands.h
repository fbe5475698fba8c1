// The commands that download, install and discard an application update
// found by the update check. Only the main window may call them.
#pragma once

#include "base/error.h"
#include "config/app_update_state.h"
#include "core/call.h"
#include "core/runtime.h"
#include "operations/operation_registry.h"
#include "shell/resource_table.h"

namespace tx::config {

// Installs the kept package once no operation is active anywhere; the
// registry refuses new operations meanwhile. On success the application is
// ending. Blocking.
Result<void> install_pending_update(operations::OperationRegistry& registry,
                                    const shell::ResourceTable& resources, core::App& app,
                                    shell::ResourceId rid);

// Drops the kept package when it was downloaded for rid; a rid that matches
// nothing is no error.
Result<void> discard_pending_update(AppUpdateState& state, shell::ResourceId rid);

// Async: the update client's check, served to the shell's updater. Answers
// null when no newer version is offered, else {"currentVersion", "notes",
// "rid", "version"} with the update registered in the caller's resource table.
core::Task<void> handle_check_for_update(core::Call call);
// Async: download_tx_update {rid, onEvent}, install_tx_update {rid}.
core::Task<void> handle_download_tx_update(core::Call call);
core::Task<void> handle_install_tx_update(core::Call call);
// Sync: discard_tx_update {rid}.
void handle_discard_tx_update(core::Call& call);

}  // namespace tx::config
