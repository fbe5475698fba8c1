// The plugin commands of the interface. Each runs synchronously in the
// dispatch: the work is a few small files and one package read.
#pragma once

#include "core/call.h"

namespace tx::plugins {

void handle_scan_local_plugins(core::Call& call);
void handle_uninstall_plugin(core::Call& call);
void handle_inspect_plugin_package(core::Call& call);
void handle_inspect_plugin_draft(core::Call& call);
void handle_stage_plugin_install(core::Call& call);
void handle_stage_plugin_draft_install(core::Call& call);
void handle_commit_plugin_install(core::Call& call);
void handle_finalize_plugin_install(core::Call& call);
void handle_rollback_plugin_install(core::Call& call);
void handle_pack_plugin(core::Call& call);
void handle_detect_plugin_author_skill_targets(core::Call& call);
void handle_install_plugin_author_skill(core::Call& call);

}  // namespace tx::plugins
