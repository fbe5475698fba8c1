/*
 * Turns the arguments of the context-learning commands into calls on the learning functions and
 * their results into replies. The handlers share no state: each works out the store's path from
 * the app's configuration folder and passes it along, so nothing carries over between two
 * commands. Commands with no data to return answer null once the work has succeeded.
 */
#include "context/context_learning_commands.h"

#include "context/context_learning.h"
#include "context/context_store.h"
#include "core/command_error.h"

namespace tx::context {
namespace {

std::filesystem::path store_of(const core::Call& call) {
  return context_store_path(value_or_fail(call.app().config_dir()));
}

std::vector<DismissedContextSuggestion> dismissed_of(const core::Call& call) {
  return call.optional_arg<std::vector<DismissedContextSuggestion>>("dismissed")
      .value_or(std::vector<DismissedContextSuggestion>{});
}

}  // namespace

void handle_record_context_action(core::Call& call) {
  // Braced initializers run in order, so the arguments are read from profile to dismissed, before
  // the store's path is worked out and anything is written.
  ContextActionReport report{.profile = call.arg<std::string>("profile"),
                             .context = call.arg<std::string>("context"),
                             .action = call.arg<std::string>("action"),
                             .target = call.arg<std::string>("target"),
                             .dismissed = dismissed_of(call)};
  succeeded_or_fail(record_context_action(store_of(call), report));
  call.reply_null();
}

void handle_get_context_suggestions(core::Call& call) {
  const auto profile = call.arg<std::string>("profile");
  const auto context = call.arg<std::string>("context");
  const auto dismissed = dismissed_of(call);
  call.reply(value_or_fail(get_context_suggestions(store_of(call), profile, context, dismissed)));
}

void handle_get_context_learning_stats(core::Call& call) {
  call.reply(value_or_fail(get_context_learning_stats(store_of(call))));
}

void handle_clear_context_learning(core::Call& call) {
  succeeded_or_fail(clear_context_learning(store_of(call)));
  call.reply_null();
}

}  // namespace tx::context
