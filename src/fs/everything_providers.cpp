#include "fs/everything_providers.h"

#include "fs/everything_cli.h"
#include "fs/everything_pipe.h"

namespace tx::fs {

SearchProviderStatus locate_everything_cli() {
  return locate_everything_cli(everything_cli_candidates(), EverythingLimits{});
}

Result<std::vector<SearchHit>> search_with_everything_cli(const SearchRequest& request,
                                                          const SearchProviderStatus& status) {
  return search_with_everything_cli(request, status, EverythingLimits{}.cli_search);
}

SearchProviderStatus probe_everything_ipc() {
  return probe_everything_ipc(default_everything_ipc_places(), EverythingLimits{});
}

Result<std::vector<SearchHit>> search_everything_ipc(const SearchRequest& request) {
  return search_everything_ipc(request, default_everything_ipc_places(), EverythingLimits{});
}

}  // namespace tx::fs
