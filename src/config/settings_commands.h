// The configuration stores as the interface and native callers reach them:
// admission by the operation registry, the store operation, then the
// bookkeeping of the stores that need the user's decision.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config_recovery_records.h"
#include "core/call.h"
#include "core/runtime.h"
#include "json/value.h"

namespace tx::core {
class App;
}

namespace tx::config {

class ConfigRecoveryState;

inline constexpr std::string_view kConfigRecoveryChangedEvent = "config-recovery-changed";

// Windows labelled "viewer-…" see and change only the viewer settings.
bool is_viewer_window(std::string_view window);

// `load_settings`: the store's text (restored from its backup when needed),
// with "state" cut down to the viewer-readable settings for a viewer window.
Result<std::string> load_settings_document(core::App& app, std::string_view window,
                                           std::optional<std::string> key);

// `save_settings`: an empty or blank content deletes the store; "tx-settings"
// from a main window is merged three ways against base_content; a viewer
// window only merges its own preferences.
Result<void> save_settings_document(core::App& app, std::string_view window,
                                    std::string_view content, std::optional<std::string> key,
                                    std::optional<std::string> base_content);

// The read-merge-write save of the settings store, under its lock file and
// config_store_mutex.
Result<void> save_settings_versioned(const std::filesystem::path& store_path,
                                     std::string_view content,
                                     std::optional<std::string_view> base_content);

// Copies of the open issues; none when the state's lock is broken.
std::vector<ConfigRecoveryIssue> list_config_recovery_issues(ConfigRecoveryState& state);

// The user's decision for a store with an open issue: "retry", "reset",
// "temporary" or "acknowledge".
Result<void> resolve_config_recovery_issue(core::App& app, std::string_view key,
                                           std::string_view action);

// For native callers: the store's text through the same recovery as a load,
// without the viewer policy and without an event.
Result<std::string> read_config_document(core::App& app, std::optional<std::string_view> key);

// One value of the "state" object of the stored settings, read as
// read_config_document reads them; nothing when the store, its state or the
// value is missing or unreadable.
std::optional<json::Value> read_stored_setting(core::App& app, std::string_view name);

void handle_load_settings(core::Call& call);
core::Task<void> handle_save_settings(core::Call call);
void handle_config_recovery_issues(core::Call& call);
void handle_resolve_config_recovery(core::Call& call);

}  // namespace tx::config
