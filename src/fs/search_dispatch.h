// The body of `search_files_v2`: the search registered under its op id, the
// requested back-end run, and the fixed fallback order of the desktop-search
// routes (IPC, then the command-line program, then the native walk).
#pragma once

#include <functional>
#include <vector>

#include "base/error.h"
#include "fs/search_records.h"

namespace tx::core {
class App;
}
namespace tx::operations {
class OperationRegistry;
}

namespace tx::fs {

// The desktop-search tool's routes; tests put stand-ins here.
struct SearchBackends {
  std::function<SearchProviderStatus()> locate_everything_cli;
  std::function<Result<std::vector<SearchHit>>(const SearchRequest&, const SearchProviderStatus&)>
      search_with_everything_cli;
  std::function<SearchProviderStatus()> probe_everything_ipc;
  std::function<Result<std::vector<SearchHit>>(const SearchRequest&)> search_everything_ipc;
};

// The real routes (fs/everything_providers.h).
const SearchBackends& system_search_backends();

// Runs one search to its end. With an op id: registered (a refusal is the
// error and nothing runs), "op-start", the native walk streaming its hits
// and watching the cancel flag, "op-complete", unregistered. A failing
// desktop-search route never fails the search: its reason travels in
// `fallback_reason`. Errors: the registry's refusal, the native search's.
Result<SearchResults> dispatch_search_request(core::App& app, operations::OperationRegistry& registry,
                                              const SearchRequest& request,
                                              const SearchBackends& backends = system_search_backends());

}  // namespace tx::fs
