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

// The state's lock broke for good; waiting does not help.
std::unexpected<Error> recovery_unavailable() {
  return fail_text(ErrorKind::Other, std::string(kRecoveryUnavailable));
}

operations::OperationRegistry* find_registry(core::App& app) {
  return app.states().find<operations::OperationRegistry>();
}

// The registry's refusal with its text. Renderer recovery and an update
// install come to an end (Busy); a closing application does not reopen.
Error admission_refused(operations::OperationAdmissionError refusal) {
  using enum operations::OperationAdmissionError;
  ErrorKind kind = ErrorKind::Busy;
  if (refusal == ApplicationClosing) kind = ErrorKind::Cancelled;
  if (refusal == RegistryUnavailable) kind = ErrorKind::Other;
  return Error::with_text(kind, std::string(operations::describe_admission_refusal(refusal)));
}

Result<operations::OperationAdmission> admit(operations::OperationRegistry& registry,
                                             std::string_view key) {
  auto admission = registry.admit(key, kAdmissionLabel, kAdmissionClass);
  if (!admission) return fail(admission_refused(admission.error()));
  return std::move(*admission);
}

Result<operations::OperationAdmission> admit(core::App& app, std::string_view key) {
  auto* registry = find_registry(app);
  if (!registry) {
    return fail(admission_refused(operations::OperationAdmissionError::RegistryUnavailable));
  }
  return admit(*registry, key);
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
  Result<std::string> text;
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
Result<void> read_merge_write(const fs::path& store_path, Merge merge) {
  return while_holding_store_locks(store_path, config_store_mutex(), [&]() -> Result<void> {
    const std::string stored = TX_TRY(recover_config_store(store_path));
    return write_config_json(store_path, TX_TRY(merge(stored)));
  });
}

Result<void> save_viewer_preferences(const fs::path& store_path, std::string_view key,
                                     std::string_view content) {
  return read_merge_write(store_path, [&](const std::string& stored) {
    return merge_viewer_settings(key, stored, content);
  });
}

// The old files stay as damaged copies; the backup's carries ".bak" in its name.
Result<void> reset_store(const fs::path& store_path) {
  return while_holding_store_locks(store_path, config_store_mutex(), [&]() -> Result<void> {
    const fs::path backup_path = TX_TRY(config_companion_path(store_path, kBackupSuffix));
    TX_TRY(set_aside_as_damaged(store_path));
    TX_TRY(set_aside_as_damaged(backup_path));
    return write_config_json(store_path, "{}");
  });
}

}  // namespace

bool is_viewer_window(std::string_view window) { return window.starts_with("viewer-"); }

Result<std::string> load_settings_document(core::App& app, std::string_view window,
                                           std::optional<std::string> key) {
  const bool viewer = is_viewer_window(window);
  if (viewer && (!key || (*key != kSettingsStoreKey && *key != kTypographyStoreKey))) {
    return fail_text(ErrorKind::Denied, "Viewer settings store denied");
  }
  const fs::path store_path = TX_TRY(config_store_path(app, key));
  const auto admission = TX_TRY(admit(app, kReadAdmissionKey));

  RecoveredRead read = read_through_recovery(store_path);
  if (read.needs_issue) {
    {
      auto locked = recovery_state(app).lock();
      if (!locked) return recovery_unavailable();
      locked->record_if_absent(issue_key_for(key), read.text.has_value());
    }
    announce_recovery_change(app);
    if (!read.text) return fail(std::move(read.text).error());
  }
  if (viewer && *key == kSettingsStoreKey) return filter_viewer_readable_settings(*read.text);
  return std::move(*read.text);
}

Result<std::string> read_config_document(core::App& app, std::optional<std::string_view> key) {
  const fs::path store_path = TX_TRY(config_store_path(app, key));
  std::optional<operations::OperationAdmission> admission;
  if (auto* registry = find_registry(app)) admission = TX_TRY(admit(*registry, kReadAdmissionKey));
  RecoveredRead read = read_through_recovery(store_path);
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

Result<void> save_settings_versioned(const fs::path& store_path, std::string_view content,
                                     std::optional<std::string_view> base_content) {
  return read_merge_write(store_path, [&](const std::string& stored) {
    return merge_settings_three_way(stored, base_content, content);
  });
}

Result<void> save_settings_document(core::App& app, std::string_view window,
                                    std::string_view content, std::optional<std::string> key,
                                    std::optional<std::string> base_content) {
  const bool viewer = is_viewer_window(window);
  if (viewer && key != kSettingsStoreKey) {
    return fail_text(ErrorKind::Denied, std::string(kViewerWriteDenied));
  }
  const std::string issue_key = issue_key_for(key);
  const auto admission = TX_TRY(admit(app, fmt::format("config-save:{}", issue_key)));

  ConfigRecoveryState& state = recovery_state(app);
  auto locked = state.lock();
  if (!locked) return recovery_unavailable();
  if (const auto* issue = locked->find(issue_key);
      issue && (!issue->recovered || issue->temporary)) {
    return fail(recovery_required());
  }
  const fs::path store_path = TX_TRY(config_store_path(app, key));

  if (viewer) return save_viewer_preferences(store_path, *key, content);

  // Saving an empty document deletes the store and its backup.
  if (is_blank_text(content)) return delete_config_store_locked(store_path);
  locked.reset();
  auto result = key == kSettingsStoreKey
                    ? save_settings_versioned(store_path, content, base_content)
                    : write_config_json_locked(store_path, content);
  if (!result && is_recovery_required(result.error())) {
    {
      auto relocked = state.lock();
      if (!relocked) return recovery_unavailable();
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

Result<void> resolve_config_recovery_issue(core::App& app, std::string_view key,
                                           std::string_view action) {
  const fs::path store_path = TX_TRY(config_store_path(app, key));
  const auto admission = TX_TRY(admit(app, fmt::format("config-recovery:{}", key)));
  auto locked = recovery_state(app).lock();
  if (!locked) return recovery_unavailable();
  ConfigRecoveryIssue* issue = locked->find(key);
  if (!issue) return fail_text(ErrorKind::NotFound, "No configuration recovery pending");

  if (action == "retry") {
    TX_TRY(recover_config_store_locked(store_path));
  } else if (action == "reset") {
    TX_TRY(reset_store(store_path));
  } else if (action == "temporary") {
    issue->temporary = true;
    return {};
  } else if (action != "acknowledge" || !issue->recovered) {
    return fail_text(ErrorKind::Invalid, std::string(kInvalidAction));
  }
  locked->remove(key);
  return {};
}

void handle_load_settings(core::Call& call) {
  auto text =
      load_settings_document(call.app(), call.window(), call.optional_arg<std::string>("key"));
  if (!text) throw CommandError(text.error().text());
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
  if (!result) throw CommandError(result.error().text());
  call.reply_null();
}

void handle_config_recovery_issues(core::Call& call) {
  call.reply(list_config_recovery_issues(call.state<ConfigRecoveryState>()));
}

void handle_resolve_config_recovery(core::Call& call) {
  const auto key = call.arg<std::string>("key");
  const auto action = call.arg<std::string>("action");
  if (auto resolved = resolve_config_recovery_issue(call.app(), key, action); !resolved) {
    throw CommandError(resolved.error().text());
  }
  call.reply_null();
}

}  // namespace tx::config
