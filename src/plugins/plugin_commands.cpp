/*
 * Adapts calls from the interface to the plugin functions; no state is held here between calls.
 * Installing is spread over several calls: the stage handlers take a package path or a draft along
 * with an expected fingerprint, and the commit, finalize and rollback handlers take a transaction
 * id. The two skill handlers differ from the rest in that they do not use the plugins folder.
 */
#include "plugins/plugin_commands.h"

#include "plugins/installed_plugins.h"
#include "plugins/plugin_install.h"
#include "plugins/plugin_package.h"
#include "plugins/plugin_packing.h"
#include "plugins/plugin_author_skill.h"

namespace tx::plugins {

// Every command: read the arguments, run one function on the plugins folder, reply.

void handle_scan_local_plugins(core::Call& call) {
  call.reply(value_or_fail(scan_local_plugins(value_or_fail(plugins_folder()))));
}

void handle_uninstall_plugin(core::Call& call) {
  const auto id = call.arg<std::string>("id");
  succeeded_or_fail(uninstall_plugin(value_or_fail(plugins_folder()), id));
  call.reply_null();
}

void handle_inspect_plugin_package(core::Call& call) {
  const auto path = call.path_arg("path");
  call.reply(value_or_fail(inspect_package_file(value_or_fail(plugins_folder()), path)));
}

void handle_inspect_plugin_draft(core::Call& call) {
  // Not const, unlike the other arguments: it is moved into the call below, and moving from a
  // const object would copy it.
  auto manifest = call.arg<PluginManifest>("manifest");
  const auto code = call.arg<std::string>("code");
  const auto readme = call.arg<std::string>("readme");
  call.reply(value_or_fail(inspect_plugin_draft(value_or_fail(plugins_folder()), std::move(manifest), code, readme)));
}

void handle_stage_plugin_install(core::Call& call) {
  const auto path = call.path_arg("path");
  // Handed on as received; this handler does not compare it with anything.
  const auto expected = call.arg<std::string>("expectedFingerprint");
  call.reply(value_or_fail(stage_plugin_install(value_or_fail(plugins_folder()), path, expected)));
}

void handle_stage_plugin_draft_install(core::Call& call) {
  auto manifest = call.arg<PluginManifest>("manifest");
  const auto code = call.arg<std::string>("code");
  const auto readme = call.arg<std::string>("readme");
  const auto expected = call.arg<std::string>("expectedFingerprint");
  call.reply(value_or_fail(
      stage_plugin_draft_install(value_or_fail(plugins_folder()), std::move(manifest), code, readme, expected)));
}

void handle_commit_plugin_install(core::Call& call) {
  const auto id = call.arg<std::string>("transactionId");
  call.reply(value_or_fail(commit_plugin_install(value_or_fail(plugins_folder()), id)));
}

// Like rollback, this has no value to report and replies null, whereas commit replies with a
// result.
void handle_finalize_plugin_install(core::Call& call) {
  const auto id = call.arg<std::string>("transactionId");
  succeeded_or_fail(finalize_plugin_install(value_or_fail(plugins_folder()), id));
  call.reply_null();
}

void handle_rollback_plugin_install(core::Call& call) {
  const auto id = call.arg<std::string>("transactionId");
  succeeded_or_fail(rollback_plugin_install(value_or_fail(plugins_folder()), id));
  call.reply_null();
}

void handle_pack_plugin(core::Call& call) {
  const auto id = call.arg<std::string>("id");
  // When the argument is left out, the pack is an ordinary one.
  const bool official = call.optional_arg<bool>("officialRelease").value_or(false);
  call.reply(value_or_fail(pack_plugin(value_or_fail(plugins_folder()), call.window(), id, official)));
}

void handle_detect_plugin_author_skill_targets(core::Call& call) {
  call.reply(value_or_fail(detect_plugin_author_skill_targets()));
}

void handle_install_plugin_author_skill(core::Call& call) {
  // Either an agent id or "all". Trimming, case folding and refusing unknown names are left to
  // install_plugin_author_skill.
  const auto target = call.arg<std::string>("target");
  call.reply(value_or_fail(install_plugin_author_skill(target)));
}

}  // namespace tx::plugins
