// The settings and recovery commands: arguments in, the store's answer out.
#pragma once

#include "core/call.h"
#include "core/runtime.h"

namespace tx::config {

void handle_load_settings(core::Call& call);
core::Task<void> handle_save_settings(core::Call call);
void handle_config_recovery_issues(core::Call& call);
void handle_resolve_config_recovery(core::Call& call);

}  // namespace tx::config
