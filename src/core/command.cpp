#include "core/command.h"

#include <fmt/format.h>

#include <new>

#include "base/text_error.h"

namespace tx::core {
namespace {

// Turns whatever a handler threw into the error reply; the texts of command
// bodies and argument readers pass through unchanged. Running out of memory
// is a failure of this call only, answered in words of its own.
void answer_failure(const Reply& reply, std::string_view command, std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    reply.err(out_of_memory_text(command));
  } catch (const TextError& error) {
    reply.err(error.text());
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
    answer_failure(reply, entry.name, std::current_exception());
  }
}

void spawn_task(App& app, const CommandEntry& entry, Call call) {
  Reply reply = call.reply_channel();
  const std::string_view name = entry.name;
  app.runtime().spawn(entry.async(std::move(call)), [reply, name](std::exception_ptr failure) {
    if (failure) answer_failure(reply, name, failure);
  });
}

// The call draws its place in line here, as it arrives, and its task starts
// on a worker inside that place: a task started on a worker runs at once up
// to its first wait, so the work it hands to the blocking pool there queues
// by the call's arrival, however long this worker was held up on the way.
void run_async(App& app, const CommandEntry& entry, Invocation& invocation) {
  Reply reply = invocation.reply;
  const std::uint64_t arrival = BlockingPool::next_order();
  // Making the task allocates its frame and moves the call: that can fail too.
  try {
    app.runtime().post([&app, &entry, arrival, call = Call(app, std::move(invocation))]() mutable {
      const BlockingPool::ArrivalScope in_line(arrival);
      const Reply answer = call.reply_channel();
      try {
        if (entry.ready == nullptr || !entry.ready(call)) spawn_task(app, entry, std::move(call));
      } catch (...) {
        answer_failure(answer, entry.name, std::current_exception());
      }
    });
  } catch (...) {
    answer_failure(reply, entry.name, std::current_exception());
  }
}

}  // namespace

std::string out_of_memory_text(std::string_view command) {
  return fmt::format("Command {} ran out of memory", command);
}

void run_command(App& app, const CommandEntry& entry, Invocation& invocation) {
  if (entry.kind == CommandKind::Sync) {
    run_sync(app, entry, invocation);
  } else {
    run_async(app, entry, invocation);
  }
}

}  // namespace tx::core
