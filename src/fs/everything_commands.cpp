/*
 * Builds the list in a braced initializer, whose elements run left to right, so the IPC probe
 * finishes before the command-line probe starts.
 */
#include "fs/everything_commands.h"

#include "fs/everything_providers.h"

namespace tx::fs {

std::vector<SearchProviderStatus> collect_search_provider_statuses() {
  SearchProviderStatus native;
  native.provider = SearchProvider::Native;
  native.available = true;
  return {native, probe_everything_ipc(), locate_everything_cli()};
}

void handle_detect_search_providers(core::Call& call) { call.reply(collect_search_provider_statuses()); }

}  // namespace tx::fs
