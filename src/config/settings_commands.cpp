/*
 * Connects the settings commands to the store operations: a handler takes its arguments from the
 * call, runs the operation and replies with the resulting value, or with null when there is none.
 * Where an operation can fail, its error text is thrown as a CommandError, so no reply is sent.
 */
#include "config/settings_commands.h"

#include "config/config_recovery_state.h"
#include "config/settings_store.h"
#include "core/app.h"
#include "core/command_error.h"
#include "core/runtime.h"

namespace tx::config {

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
  // Owned by the coroutine frame, like the other locals the lambda captures by reference; the
  // frame outlives the awaited save, so those references stay valid while this coroutine is
  // suspended.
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
