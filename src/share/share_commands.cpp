/*
 * Connects the share commands to the code that runs shares: a handler unpacks the call's
 * arguments, awaits or calls the matching function, and replies with its value or fails the call
 * with the error's text.
 */
#include "share/share_commands.h"

#include "share/quick_server.h"

namespace tx::share {

core::Task<void> handle_quick_server_start(core::Call call) {
  auto request = call.arg<ShareRequest>("request");
  const Result<ShareSummary> started = co_await quick_server_start(call.app(), std::move(request));
  if (!started) {
    call.fail(started.error().text());
    co_return;
  }
  call.reply(*started);
}

core::Task<void> handle_quick_server_status(core::Call call) {
  const std::vector<ShareSummary> shares = co_await quick_server_status(call.state<QuickServerState>());
  call.reply(shares);
}

core::Task<void> handle_quick_server_stop(core::Call call) {
  // An absent id travels on as an empty optional, which selects every running share.
  auto id = call.optional_arg<std::string>("id");
  co_await quick_server_stop(call.state<QuickServerState>(), std::move(id));
  call.reply_null();
}

void handle_quick_server_interfaces(core::Call& call) {
  const auto interfaces = list_share_interfaces();
  if (!interfaces) {
    call.fail(interfaces.error().text());
    return;
  }
  call.reply(*interfaces);
}

}  // namespace tx::share
