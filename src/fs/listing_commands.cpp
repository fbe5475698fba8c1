#include "fs/listing_commands.h"

#include "fs/directory_listing.h"
#include "fs/local_path_rules.h"
#include "fs/pin_entries.h"

namespace tx::fs {

core::Task<void> handle_read_directory(core::Call call) {
  auto path = call.arg<std::string>("path");
  const auto limit = call.optional_arg<std::uint64_t>("limit");
  // The reply is written on the blocking pool too: for a large folder it is
  // as much work as the reads.
  auto json = co_await call.app().runtime().blocking(
      [path = std::move(path), limit] { return list_directory_json(path, limit); });
  if (!json) throw CommandError(json.error());
  call.reply_json(std::move(*json));
}

core::Task<void> handle_get_local_pin_entries(core::Call call) {
  auto paths = call.arg<std::vector<std::string>>("paths");
  if (paths.size() > kMaxPinnedPaths) throw CommandError("Too many pinned paths");
  const auto entries = co_await call.app().runtime().blocking(
      [paths = std::move(paths)] { return build_local_pin_entries(paths); });
  call.reply(entries);
}

core::Task<void> handle_inspect_local_navigation_target(core::Call call) {
  auto path = call.arg<std::string>("path");
  const NavigationTargetKind kind = co_await call.app().runtime().blocking(
      [path = std::move(path)] { return classify_navigation_target(path); });
  call.reply(kind);
}

}  // namespace tx::fs
