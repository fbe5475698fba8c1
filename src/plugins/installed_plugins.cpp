/*
 * Locates the plugins folder, turns its sub-folders into ready-to-use manifests and removes one
 * plugin by id. A scan settles unfinished transactions first and lists the folder afterwards, so
 * it reads the state that recovery leaves behind. Each sub-folder is judged alone: a refused one
 * is left out and the scan goes on. No state is kept between calls.
 */
#include "plugins/installed_plugins.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "fileops/item_tree_removal.h"
#include "json/error.h"
#include "json/utf8.h"
#include "platform/config_dir.h"
#include "plugins/plugin_transaction_recovery.h"
#include "plugins/plugin_validation.h"

namespace tx::plugins {
namespace fs = std::filesystem;
namespace {

void report_skipped(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

// One plugin folder as the interface receives it, or none when it is left out.
std::optional<PluginManifest> read_installed_plugin(const fs::path& folder, const std::string& name) {
  const fs::path manifest_file = folder / "plugin.json";
  auto loaded = load_plugin_manifest(folder);
  if (!loaded) return std::nullopt;
  PluginManifest manifest = std::move(*loaded);
  // Uninstalling builds the path from the id, so a folder under another name could not be removed
  // by the id its manifest shows.
  if (!json::is_valid_utf8(name) || name != manifest.id) {
    report_skipped(
        fmt::format("Skipping plugin whose manifest id does not match its folder: {}", manifest_file.string()));
    return std::nullopt;
  }
  // The field can hold a script's name or the code itself; only a ".js" ending is taken as a name.
  // If that file cannot be read, the name stays and goes on to validation as the code.
  if (manifest.entry_point.size() >= 3 && manifest.entry_point.ends_with(".js")) {
    auto entry_point = validate_entry_point(manifest.entry_point);
    if (!entry_point) {
      report_skipped(fmt::format("Skipping plugin with invalid entry point: {}", manifest_file.string()));
      return std::nullopt;
    }
    if (auto code = read_text_file(folder / *entry_point)) manifest.entry_point = std::move(*code);
  }
  if (!manifest.readme) {
    if (auto readme = read_text_file(folder / "README.md")) manifest.readme = std::move(*readme);
  }
  // A separate copy, so the code argument does not alias a field of the manifest being validated.
  const std::string code = manifest.entry_point;
  if (auto valid = validate_plugin_manifest(manifest, code); !valid) {
    report_skipped(
        fmt::format("Skipping invalid plugin manifest at {}: {}", manifest_file.string(), valid.error().text()));
    return std::nullopt;
  }
  manifest.path = json::decode_utf8_lossy(folder.string());
  return manifest;
}

}  // namespace

Result<fs::path> plugins_folder() {
  const auto executable = platform::current_executable_path();
  auto data = platform::default_user_data_dir();
  if (!data) {
    // Without a data home only the portable folder can serve.
    const fs::path none;
    const fs::path portable = platform::detect_portable_mode(none, executable);
    // With an empty fallback, an empty answer means there is no portable folder, so the data
    // home's own error is the one to report.
    if (portable.empty()) return fail(std::move(data.error()));
    return portable / kPluginsFolderName;
  }
  return platform::detect_portable_mode(*data, executable) / kPluginsFolderName;
}

Result<std::vector<PluginManifest>> scan_local_plugins(const fs::path& plugins_folder) {
  std::vector<PluginManifest> plugins;
  std::error_code error;
  if (!fs::exists(plugins_folder, error)) return plugins;
  // Must run before the iterator is opened. Its failure ends the scan with an error, while a
  // missing or unlistable folder gives an empty list.
  TX_TRY(recover_plugin_transactions(plugins_folder));
  fs::directory_iterator entries(plugins_folder, error);
  if (error) return plugins;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) break;
    const std::string name = entries->path().filename().string();
    std::error_code ignored;
    if (!entries->is_directory(ignored) || name == kPackedFolderName || name == kTransactionsFolderName) continue;
    if (auto manifest = read_installed_plugin(entries->path(), name)) plugins.push_back(std::move(*manifest));
  }
  return plugins;
}

Result<void> uninstall_plugin(const fs::path& plugins_folder, std::string_view id) {
  // Checked before the join: an absolute right-hand path would replace the plugins folder
  // entirely.
  TX_TRY(validate_plugin_id(id));
  const fs::path target = plugins_folder / id;
  struct stat info {};
  // lstat looks at the entry itself, so a link whose target is gone is still found and removed.
  if (::lstat(target.c_str(), &info) != 0) return {};
  return fileops::remove_item_tree(target.string());
}

}  // namespace tx::plugins
