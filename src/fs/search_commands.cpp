#include "fs/search_commands.h"

#include "core/runtime.h"
#include "fs/native_search.h"
#include "fs/search_dispatch.h"
#include "operations/operation_registry.h"

// The blocking work captures the handler's locals by reference: the handler's
// frame outlives the awaited call (see core/runtime.h on GCC 12).
//
// The path is read as plain text: a NUL in it names a folder that cannot be
// read, which the search answers with its own "Path does not exist: {}".
namespace tx::fs {

core::Task<void> handle_search_files(core::Call call) {
  SearchRequest request;
  request.path = call.arg<std::string>("path");
  request.query = call.arg<std::string>("query");
  request.content_query = call.optional_arg<std::string>("contentQuery");
  request.is_regex = call.arg<bool>("isRegex");
  request.date_from = call.optional_arg<std::string>("dateFrom");
  request.date_to = call.optional_arg<std::string>("dateTo");
  request.size_min = call.optional_arg<std::uint64_t>("sizeMin");
  request.size_max = call.optional_arg<std::uint64_t>("sizeMax");
  auto hits = co_await call.app().runtime().blocking([&] { return run_native_search(request); });
  if (!hits) throw CommandError(hits.error().text());
  call.reply(*hits);
}

core::Task<void> handle_search_files_v2(core::Call call) {
  const auto request = call.arg<SearchRequest>("request");
  auto& registry = call.state<operations::OperationRegistry>();
  core::App& app = call.app();
  auto results =
      co_await app.runtime().blocking([&] { return dispatch_search_request(app, registry, request); });
  if (!results) throw CommandError(results.error().text());
  call.reply(*results);
}

}  // namespace tx::fs
