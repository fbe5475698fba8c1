/*
 * Answers the remote-location commands by unpacking their arguments, doing the slow work on the
 * blocking pool and turning the outcome into a reply. Each handler that talks to a server builds a
 * body that owns everything it needs, then awaits it through run_remote_body or reply_done. The
 * bodies reach their session through the shared table, by id. Only disconnect works without the
 * pool, as it merely takes the session out of the table and aborts it.
 */
#include "remote/remote_commands.h"

#include <fmt/format.h>

#include <exception>
#include <type_traits>

#include "json/byte_array.h"
#include "remote/remote_operations.h"
#include "remote/remote_state.h"

namespace tx::remote {
namespace {

// The body's result from the blocking pool; a body that ends without one
// (it threw, or the pool dropped it) answers "Task failed: {}". The body is
// the handler's named local (core/runtime.h on GCC 12).
template <class Body>
core::Task<std::invoke_result_t<Body>> run_remote_body(core::Call& call, Body& body) {
  try {
    // The body is moved from here, so a handler can run it only once and must not use its captures
    // afterwards.
    co_return co_await call.app().runtime().blocking(std::move(body));
  } catch (const std::exception& error) {
    throw CommandError(fmt::format("Task failed: {}", error.what()));
  }
}

// Replies null once the body has succeeded.
template <class Body>
core::Task<void> reply_done(core::Call& call, Body& body) {
  succeeded_or_fail(co_await run_remote_body(call, body));
  call.reply_null();
}

// Returns a counted reference, so a body that captures it keeps the table alive while it runs.
std::shared_ptr<RemoteSessionTable> session_table(const core::Call& call) {
  return call.state<RemoteState>().table();
}

}  // namespace

core::Task<void> handle_connect_remote(core::Call call) {
  const auto config = call.arg<RemoteConfig>("config");
  // An unknown protocol opens nothing.
  value_or_fail(remote_protocol_of(config));
  // The record is copied, not moved, because its id is still needed for storing and for the reply.
  auto body = [config, config_dir = call.app().config_dir(), limits = call.state<RemoteState>().limits()] {
    return open_remote_session(config, config_dir, limits);
  };
  RemoteSession session = value_or_fail(co_await run_remote_body(call, body));
  // Reached only after a successful connect, so a failed attempt leaves a session already stored
  // under this id untouched and working.
  session_table(call)->store(config.id, std::move(session));
  call.reply(config.id);
}

core::Task<void> handle_disconnect_remote(core::Call call) {
  const auto id = call.arg<std::string>("sessionId");
  session_table(call)->remove(id);
  call.reply_null();
  // Nothing is awaited here; this statement is what makes the function a coroutine.
  co_return;
}

core::Task<void> handle_list_remote(core::Call call) {
  auto id = call.arg<std::string>("sessionId");
  auto path = call.arg<std::string>("path");
  // The captures own the strings, so the operation can take them by reference on a pool thread.
  auto body = [table = session_table(call), id = std::move(id), path = std::move(path)] {
    return list_remote(*table, id, path);
  };
  call.reply(value_or_fail(co_await run_remote_body(call, body)));
}

core::Task<void> handle_remote_read_file(core::Call call) {
  auto id = call.arg<std::string>("sessionId");
  auto path = call.arg<std::string>("path");
  auto body = [table = session_table(call), id = std::move(id), path = std::move(path)] {
    return read_remote_file(*table, id, path);
  };
  // A Result that holds an error fails the command here, before any reply is made.
  const auto bytes = value_or_fail(co_await run_remote_body(call, body));
  call.reply_json(json::byte_array_json(bytes));
}

core::Task<void> handle_remote_write_file(core::Call call) {
  auto id = call.arg<std::string>("sessionId");
  auto path = call.arg<std::string>("path");
  auto content = call.arg<std::vector<std::uint8_t>>("content");
  // The bytes are moved into the body, which avoids a second copy of the file; write_remote_file
  // only sees a span over them, valid while the body lives.
  auto body = [table = session_table(call), id = std::move(id), path = std::move(path),
               content = std::move(content)] { return write_remote_file(*table, id, path, content); };
  co_await reply_done(call, body);
}

core::Task<void> handle_remote_delete(core::Call call) {
  auto id = call.arg<std::string>("sessionId");
  auto path = call.arg<std::string>("path");
  auto body = [table = session_table(call), id = std::move(id), path = std::move(path)] {
    return delete_remote(*table, id, path);
  };
  co_await reply_done(call, body);
}

core::Task<void> handle_remote_rename(core::Call call) {
  auto id = call.arg<std::string>("sessionId");
  auto from = call.arg<std::string>("oldPath");
  auto to = call.arg<std::string>("newPath");
  // Both paths go to the same session; a rename cannot cross from one server to another.
  auto body = [table = session_table(call), id = std::move(id), from = std::move(from), to = std::move(to)] {
    return rename_remote(*table, id, from, to);
  };
  co_await reply_done(call, body);
}

core::Task<void> handle_remote_mkdir(core::Call call) {
  auto id = call.arg<std::string>("sessionId");
  auto path = call.arg<std::string>("path");
  auto body = [table = session_table(call), id = std::move(id), path = std::move(path)] {
    return make_remote_folder(*table, id, path);
  };
  co_await reply_done(call, body);
}

}  // namespace tx::remote
