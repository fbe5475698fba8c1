/*
 * Runs the blocking enumeration off the coroutine through the runtime and replies once it returns;
 * the work that discovery posts goes to the same runtime.
 */
#include "remote/network_commands.h"

#include "remote/network_discovery.h"
#include "remote/network_sources.h"

namespace tx::remote {

core::Task<void> handle_enumerate_network(core::Call call) {
  const auto path = call.arg<std::string>("path");
  const bool force_refresh = call.optional_arg<bool>("forceRefresh").value_or(false);
  core::Runtime& runtime = call.app().runtime();
  // The path and flag are captured by value, so the body needs nothing from the call itself.
  auto body = [&runtime, path, force_refresh] {
    NetworkDiscovery discovery{system_network_sources(), DiscoveryLimits{}, &network_root_cache(),
                               [&runtime](std::function<void()> work) { runtime.post_blocking(std::move(work)); }};
    return enumerate_network(discovery, path, force_refresh);
  };
  const auto listing = co_await runtime.blocking(std::move(body));
  call.reply(listing);
}

}  // namespace tx::remote
