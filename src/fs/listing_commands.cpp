#include "fs/listing_commands.h"

#include "core/runtime.h"
#include "fs/directory_listing.h"
#include "fs/local_path_rules.h"
#include "fs/pin_entries.h"
#include "platform/network_share_path.h"

// The blocking work captures the handler's locals by reference: the handler's
// frame outlives the awaited call, and GCC 12 destroys a lambda temporary
// with moved-in captures twice inside a co_await expression.
namespace tx::fs {

core::Task<void> handle_read_directory(core::Call call) {
  const auto path = call.arg<std::string>("path");
  const auto limit = call.optional_arg<std::uint64_t>("limit");
  // The reply is written on the blocking pool too: for a large folder it is
  // as much work as the reads.
  auto json = co_await call.app().runtime().blocking([&] {
    // A UNC share path opens as the folder the desktop mounted the share at.
    const auto mounted = platform::mounted_network_share_path(path);
    return list_directory_json(mounted ? *mounted : path, limit);
  });
  if (!json) throw CommandError(json.error().text());
  call.reply_json(std::move(*json));
}

core::Task<void> handle_get_local_pin_entries(core::Call call) {
  const auto paths = call.arg<std::vector<std::string>>("paths");
  if (paths.size() > kMaxPinnedPaths) throw CommandError("Too many pinned paths");
  const auto entries =
      co_await call.app().runtime().blocking([&] { return build_local_pin_entries(paths); });
  call.reply(entries);
}

core::Task<void> handle_inspect_local_navigation_target(core::Call call) {
  const auto path = call.arg<std::string>("path");
  const NavigationTargetKind kind =
      co_await call.app().runtime().blocking([&] { return classify_navigation_target_or_share(path); });
  call.reply(kind);
}

}  // namespace tx::fs
