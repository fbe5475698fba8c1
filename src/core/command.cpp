#include "core/command.h"

namespace tx::core {
namespace {

// Turns whatever a handler threw into the error reply; the texts of command
// bodies and argument readers pass through unchanged.
void answer_failure(const Reply& reply, std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    reply.err(error.what());
  } catch (...) {
    reply.err("Command failed");
  }
}

void run_sync(App& app, const CommandEntry& entry, Invocation& invocation) {
  Reply reply = invocation.reply;
  try {
    Call call(app, std::move(invocation));
    entry.sync(call);
  } catch (...) {
    answer_failure(reply, std::current_exception());
  }
}

void run_async(App& app, const CommandEntry& entry, Invocation& invocation) {
  Reply reply = invocation.reply;
  app.runtime().spawn(entry.async(Call(app, std::move(invocation))),
                      [reply](std::exception_ptr failure) {
                        if (failure) answer_failure(reply, failure);
                      });
}

}  // namespace

void run_command(App& app, const CommandEntry& entry, Invocation& invocation) {
  if (entry.kind == CommandKind::Sync) {
    run_sync(app, entry, invocation);
  } else {
    run_async(app, entry, invocation);
  }
}

}  // namespace tx::core
