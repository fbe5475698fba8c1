/*
 * Turns one call from a page into a command invocation whose reply goes back through the call's
 * own responder; arguments that do not parse are answered at once and never reach the dispatcher.
 */
#include "main/page_call_bridge.h"

#include "app/dispatcher.h"
#include "json/json.h"

namespace tx::host {

void deliver_page_call(core::App& app, shell::IncomingCall call) {
  core::Invocation invocation;
  try {
    invocation.args = json::parse_value(call.args_json);
  } catch (const json::Error& error) {
    call.respond(false, std::string("invalid args: ") + error.text());
    return;
  }
  invocation.command = std::move(call.command);
  invocation.window = std::move(call.window);
  invocation.reply = core::Reply(
      invocation.command, [respond = std::move(call.respond)](core::ReplyOutcome outcome) {
        respond(outcome.ok, std::move(outcome.body));
      });
  app::invoke_command(app, std::move(invocation));
}

}  // namespace tx::host
