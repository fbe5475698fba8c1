// The install transaction the interface drives after a review: stage (from
// a package file or an editor draft), commit, finalize, or rollback. Each
// step leaves a marker on disk from which an interrupted install is undone,
// so a crash at any moment leaves the old plugin or the new one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "plugins/plugin_install_records.h"
#include "plugins/plugin_manifest.h"

namespace tx::plugins {

Result<PluginInstallTransaction> stage_plugin_install(const std::filesystem::path& plugins_folder,
                                                      const std::filesystem::path& package,
                                                      std::string_view expected_fingerprint);
Result<PluginInstallTransaction> stage_plugin_draft_install(const std::filesystem::path& plugins_folder,
                                                            PluginManifest manifest, const std::string& code,
                                                            const std::string& readme,
                                                            std::string_view expected_fingerprint);
// The installed plugin in delivered form.
Result<PluginManifest> commit_plugin_install(const std::filesystem::path& plugins_folder,
                                             std::string_view transaction_id);
Result<void> finalize_plugin_install(const std::filesystem::path& plugins_folder, std::string_view transaction_id);
Result<void> rollback_plugin_install(const std::filesystem::path& plugins_folder, std::string_view transaction_id);

// "{kind}, readonly={}" ("symlink", "directory" or "file"; read-only when
// the owner may not write), "missing", or "unreadable: {os text}".
std::string describe_install_path(const std::filesystem::path& path);

}  // namespace tx::plugins
