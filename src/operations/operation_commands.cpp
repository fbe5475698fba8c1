/*
 * Answers the interface's commands by reading the id from the call and handing it to the registry.
 * Registration and prompt answers report a failure by throwing CommandError; cancel, pause and
 * resume reply with the registry's bool. Controls share their flags between copies, so a flag set
 * on a fetched control reaches the workers.
 */
#include "operations/operation_commands.h"

#include <fmt/format.h>

#include "core/health_log.h"
#include "operations/operation_health.h"
#include "operations/operation_registry.h"

namespace tx::operations {

void handle_register_operation(core::Call& call) {
  const auto id = call.arg<std::string>("opId");
  const auto control = call.state<OperationRegistry>().register_for_page(id);
  if (!control) throw CommandError(control.error().text());
  control->started().store(true);
  call.reply_null();
}

void handle_cancel_operation(core::Call& call) {
  const auto id = call.arg<std::string>("opId");
  auto& registry = call.state<OperationRegistry>();
  // The flag's exchange notes the first cancel, so two cancels racing still
  // write one record.
  const auto before = registry.get_operation_control(id);
  // Read before the tree cancel: an unknown id or a flag already true gives false, so a repeated
  // cancel writes no record.
  const bool first_cancel = before && !before->cancelled().exchange(true);
  const bool found = registry.cancel_operation_tree(id);
  // The id may be unregistered between the two lookups; then no record is written.
  if (first_cancel && found) {
    core::append_health_event(call.app(), kCancelRequestedRecord, build_cancel_health_record(id));
  }
  call.reply(found);
}

void handle_pause_operation(core::Call& call) {
  const auto id = call.arg<std::string>("opId");
  call.reply(call.state<OperationRegistry>().pause_operation(id));
}

void handle_resume_operation(core::Call& call) {
  const auto id = call.arg<std::string>("opId");
  call.reply(call.state<OperationRegistry>().resume_operation(id));
}

void handle_respond_operation_prompt(core::Call& call) {
  const auto id = call.arg<std::string>("opId");
  const auto word = call.arg<std::string>("choice");
  const auto choice = parse_prompt_choice(word);
  // An unknown word is refused before the registry is asked, so the question still waits for an
  // answer.
  if (!choice) throw CommandError(choice.error().text());
  if (!call.state<OperationRegistry>().deliver_prompt_choice(id, *choice)) {
    throw CommandError(fmt::format("Operation prompt not found: {}", id));
  }
  call.reply_null();
}

}  // namespace tx::operations
