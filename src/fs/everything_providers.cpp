// Neither route is built yet: both report themselves unavailable, so every
// search that asks for them falls back to the native walk.
#include "fs/everything_providers.h"

namespace tx::fs {

SearchProviderStatus locate_everything_cli() {
  return {.provider = SearchProvider::EverythingCli, .available = false};
}

Result<std::vector<SearchHit>> search_with_everything_cli(const SearchRequest&,
                                                          const SearchProviderStatus&) {
  return fail_text(ErrorKind::Unsupported, "Everything CLI was not detected.");
}

SearchProviderStatus probe_everything_ipc() {
  return {.provider = SearchProvider::EverythingIpc, .available = false};
}

Result<std::vector<SearchHit>> search_everything_ipc(const SearchRequest&) {
  return fail_text(ErrorKind::Unsupported, "Everything IPC was not detected.");
}

}  // namespace tx::fs
