/*
 * Takes a call through the window's grants first and the command tables second, and answers with
 * an error itself when either turns it down.
 */
#include "app/dispatcher.h"

#include "app/command_table.h"
#include "app/shell_command_table.h"
#include "appcontext/permission_check.h"
#include "appcontext/permission_context.h"

namespace tx::app {
using core::CallOrigin;


using core::CallOrigin;

bool dispatch_command(core::App& app, core::Invocation& invocation) {
  const core::CommandEntry* entry = find_command(invocation.command);
  // The shell table is asked only when the first has no such name; an unbuilt entry found first
  // still ends the search.
  if (entry == nullptr) entry = find_shell_command(invocation.command);
  if (entry == nullptr || !entry->built()) return false;
  core::run_command(app, *entry, invocation);
  return true;
}

void invoke_command(core::App& app, core::Invocation invocation) {
  const auto origin = invocation.origin == CallOrigin::Local ? appcontext::InvocationOrigin::Local
                                                             : appcontext::InvocationOrigin::Remote;
  if (!app.permissions().grants.admits(invocation.command, invocation.window, invocation.window,
                                       origin)) {
    invocation.reply.err(appcontext::command_not_allowed_text(invocation.command));
    return;
  }
  // False means no handler received the invocation, so its reply is still free to carry the error.
  if (!dispatch_command(app, invocation)) {
    invocation.reply.err(appcontext::command_not_found_text(invocation.command));
  }
}

}  // namespace tx::app
