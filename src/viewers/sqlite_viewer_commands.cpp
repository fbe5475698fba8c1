#include "viewers/sqlite_viewer_commands.h"

#include "viewers/sqlite_viewer.h"

namespace tx::viewers {

core::Task<void> handle_inspect_sqlite_viewer(core::Call call) {
  SqliteViewerRequest request;
  // Read as text: a NUL is the body's "Invalid database path or page".
  request.path = call.arg<std::string>("path");
  request.object = call.optional_arg<std::string>("object");
  request.offset = call.arg<std::uint32_t>("offset");
  request.sort = call.optional_arg<std::string>("sort");
  request.descending = call.arg<bool>("descending");
  request.filter = call.arg<std::string>("filter");
  auto body = [&] { return inspect_sqlite_database(request); };
  const auto page = co_await call.app().runtime().blocking(std::move(body));
  call.reply(value_or_fail(page));
}

}  // namespace tx::viewers
