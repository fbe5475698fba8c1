#include "config/settings_commands.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "config/config_recovery_state.h"
#include "config/config_store.h"
#include "config/settings_merge.h"
#include "config/store_lock.h"
#include "core/app.h"
#include "core/command_error.h"
#include "operations/operation_registry.h"

namespace tx::config {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAdmissionLabel = "config";
constexpr int kAdmissionClass = 2;
constexpr std::string_view kReadAdmissionKey = "config-recovery-read";
constexpr std::string_view kTypographyStoreKey = "tx-typography";
constexpr std::string_view kInvalidAction = "Invalid configuration recovery action";

std::unexpected<std::string> failure(std::string_view text) {
  return std::unexpected(std::string(text));
}

operations::OperationRegistry* find_registry(core::App& app) {
  return app.states().find<operations::OperationRegistry>();
}

std::expected<operations::OperationAdmission, std::string> admit(core::App& app,
                                                                 std::string_view key) {
  auto* registry = find_registry(app);
  if (!registry) {
    return failure(operations::describe_admission_refusal(
        operations::OperationAdmissionError::RegistryUnavailable));
  }
  return operations::acquire_operation_admission(*registry, key, kAdmissionLabel, kAdmissionClass);
}

ConfigRecoveryState& recovery_state(core::App& app) {
  return app.state<ConfigRecoveryState>();
}

void announce_recovery_change(core::App& app) {
  app.shell().emit(kConfigRecoveryChangedEvent, std::string_view("main"));
}

bool entry_absent(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// The unlocked first look: did the store need no restore? Only used to tell
// whether the locked read that follows restored something.
bool store_is_clean(const fs::path& store_path) {
  const ConfigRead store = read_config_text(store_path);
  if (store && *store) return true;
  const auto backup_path = config_companion_path(store_path, kBackupSuffix);
  return backup_path && entry_absent(store_path) && entry_absent(*backup_path);
}

struct RecoveredRead {
  std::expected<std::string, std::string> text;
  bool needs_issue;  // restored from the backup, or not readable at all
};

RecoveredRead read_through_recovery(const fs::path& store_path) {
  const bool clean = store_is_clean(store_path);
  RecoveredRead read{recover_config_store_locked(store_path), false};
  read.needs_issue = !clean || !read.text;
  return read;
}

std::string issue_key_for(const std::optional<std::string>& key) {
  return key.value_or(std::string(kSettingsStoreKey));
}

// Reads the store, merges and writes the result, all under the store's lock
// file and config_store_mutex, so no other save lands in between.
template <class Merge>
std::expected<void, std::string> read_merge_write(const fs::path& store_path, Merge merge) {
  return while_holding_store_locks(
      store_path, config_store_mutex(), [&]() -> std::expected<void, std::string> {
        auto stored = recover_config_store(store_path);
        if (!stored) return std::unexpected(stored.error());
        auto merged = merge(*stored);
        if (!merged) return std::unexpected(merged.error());
        return write_config_json(store_path, *merged);
      });
}

std::expected<void, std::string> save_viewer_preferences(const fs::path& store_path,
                                                         std::string_view key,
                                                         std::string_view content) {
  return read_merge_write(store_path, [&](const std::string& stored) {
    return merge_viewer_settings(key, stored, content);
  });
}

}  // namespace

bool is_viewer_window(std::string_view window) { return window.starts_with("viewer-"); }

std::expected<std::string, std::string> load_settings_document(core::App& app,
                                                               std::string_view window,
                                                               std::optional<std::string> key) {
  const bool viewer = is_viewer_window(window);
  if (viewer && (!key || (*key != kSettingsStoreKey && *key != kTypographyStoreKey))) {
    return failure("Viewer settings store denied");
  }
  auto store_path = config_store_path(app, key);
  if (!store_path) return std::unexpected(store_path.error());
  auto admission = admit(app, kReadAdmissionKey);
  if (!admission) return std::unexpected(admission.error());

  RecoveredRead read = read_through_recovery(*store_path);
  if (read.needs_issue) {
    {
      auto locked = recovery_state(app).lock();
      if (!locked) return failure(kRecoveryUnavailable);
      locked->record_if_absent(issue_key_for(key), read.text.has_value());
    }
    announce_recovery_change(app);
    if (!read.text) return std::unexpected(read.text.error());
  }
  if (viewer && *key == kSettingsStoreKey) return filter_viewer_readable_settings(*read.text);
  return std::move(*read.text);
}

std::expected<std::string, std::string> read_config_document(core::App& app,
                                                             std::optional<std::string_view> key) {
  auto store_path = config_store_path(app, key);
  if (!store_path) return std::unexpected(store_path.error());
  std::optional<operations::OperationAdmission> admission;
  if (auto* registry = find_registry(app)) {
    auto admitted = operations::acquire_operation_admission(*registry, kReadAdmissionKey,
                                                            kAdmissionLabel, kAdmissionClass);
    if (!admitted) return std::unexpected(admitted.error());
    admission = std::move(*admitted);
  }
  RecoveredRead read = read_through_recovery(*store_path);
  // Native readers run where the recovery state may not exist yet.
  if (read.needs_issue) {
    if (auto* state = app.states().find<ConfigRecoveryState>()) {
      if (auto locked = state->lock()) {
        locked->record_if_absent(key.value_or(kSettingsStoreKey), read.text.has_value());
      }
    }
  }
  return std::move(read.text);
}

std::optional<json::Value> read_stored_setting(core::App& app, std::string_view name) {
  auto document = read_config_document(app, kSettingsStoreKey);
  if (!document) return std::nullopt;
  const json::Value settings = json::Value::parse(*document, nullptr, /*allow_exceptions=*/false);
  if (!settings.is_object()) return std::nullopt;
  const auto state = settings.find("state");
  if (state == settings.end() || !state->is_object()) return std::nullopt;
  const auto value = state->find(name);
  if (value == state->end()) return std::nullopt;
  return *value;
}

std::expected<void, std::string> save_settings_versioned(
    const fs::path& store_path, std::string_view content,
    std::optional<std::string_view> base_content) {
  return read_merge_write(store_path, [&](const std::string& stored) {
    return merge_settings_three_way(stored, base_content, content);
  });
}

std::expected<void, std::string> save_settings_document(core::App& app, std::string_view window,
                                                        std::string_view content,
                                                        std::optional<std::string> key,
                                                        std::optional<std::string> base_content) {
  const bool viewer = is_viewer_window(window);
  if (viewer && key != kSettingsStoreKey) return failure(kViewerWriteDenied);
  const std::string issue_key = issue_key_for(key);
  auto admission = admit(app, fmt::format("config-save:{}", issue_key));
  if (!admission) return std::unexpected(admission.error());

  ConfigRecoveryState& state = recovery_state(app);
  auto locked = state.lock();
  if (!locked) return failure(kRecoveryUnavailable);
  if (const auto* issue = locked->find(issue_key);
      issue && (!issue->recovered || issue->temporary)) {
    return failure(kRecoveryRequired);
  }
  auto store_path = config_store_path(app, key);
  if (!store_path) return std::unexpected(store_path.error());

  if (viewer) return save_viewer_preferences(*store_path, *key, content);

  // Saving an empty document deletes the store and its backup.
  if (is_blank_text(content)) return delete_config_store_locked(*store_path);
  locked.reset();
  auto result = key == kSettingsStoreKey
                    ? save_settings_versioned(*store_path, content, base_content)
                    : write_config_json_locked(*store_path, content);
  if (!result && result.error() == kRecoveryRequired) {
    {
      auto relocked = state.lock();
      if (!relocked) return failure(kRecoveryUnavailable);
      relocked->record_if_absent(issue_key, /*recovered=*/false);
    }
    announce_recovery_change(app);
  }
  return result;
}

std::vector<ConfigRecoveryIssue> list_config_recovery_issues(ConfigRecoveryState& state) {
  auto locked = state.lock();
  if (!locked) return {};
  return locked->list();
}

std::expected<void, std::string> resolve_config_recovery_issue(core::App& app, std::string_view key,
                                                               std::string_view action) {
  auto store_path = config_store_path(app, key);
  if (!store_path) return std::unexpected(store_path.error());
  auto admission = admit(app, fmt::format("config-recovery:{}", key));
  if (!admission) return std::unexpected(admission.error());
  auto locked = recovery_state(app).lock();
  if (!locked) return failure(kRecoveryUnavailable);
  ConfigRecoveryIssue* issue = locked->find(key);
  if (!issue) return failure("No configuration recovery pending");

  if (action == "retry") {
    auto recovered = recover_config_store_locked(*store_path);
    if (!recovered) return std::unexpected(recovered.error());
  } else if (action == "reset") {
    auto reset = while_holding_store_locks(
        *store_path, config_store_mutex(), [&]() -> std::expected<void, std::string> {
          // The old files stay as damaged copies; the backup's carries ".bak" in its name.
          auto backup_path = config_companion_path(*store_path, kBackupSuffix);
          if (!backup_path) return std::unexpected(backup_path.error());
          for (const fs::path* path : {&*store_path, &*backup_path}) {
            if (auto moved = set_aside_as_damaged(*path); !moved) return moved;
          }
          return write_config_json(*store_path, "{}");
        });
    if (!reset) return reset;
  } else if (action == "temporary") {
    issue->temporary = true;
    return {};
  } else if (action != "acknowledge" || !issue->recovered) {
    return failure(kInvalidAction);
  }
  locked->remove(key);
  return {};
}

void handle_load_settings(core::Call& call) {
  auto text =
      load_settings_document(call.app(), call.window(), call.optional_arg<std::string>("key"));
  if (!text) throw CommandError(text.error());
  call.reply(*text);
}

core::Task<void> handle_save_settings(core::Call call) {
  const auto content = call.arg<std::string>("content");
  auto key = call.optional_arg<std::string>("key");
  auto base_content = call.optional_arg<std::string>("baseContent");
  const std::string window(call.window());
  core::App& app = call.app();
  // The lock file may be waited for up to 5 seconds: never on a worker.
  auto result = co_await app.runtime().blocking([&] {
    return save_settings_document(app, window, content, std::move(key), std::move(base_content));
  });
  if (!result) throw CommandError(result.error());
  call.reply_null();
}

void handle_config_recovery_issues(core::Call& call) {
  call.reply(list_config_recovery_issues(call.state<ConfigRecoveryState>()));
}

void handle_resolve_config_recovery(core::Call& call) {
  const auto key = call.arg<std::string>("key");
  const auto action = call.arg<std::string>("action");
  if (auto resolved = resolve_config_recovery_issue(call.app(), key, action); !resolved) {
    throw CommandError(resolved.error());
  }
  call.reply_null();
}

}  // namespace tx::config
