// The desktop-search tool's two routes as the search dispatch calls them:
// its command-line program and its IPC.
#pragma once

#include <vector>

#include "base/error.h"
#include "fs/search_records.h"

namespace tx::fs {

// Whether the command-line program can be used, and which one.
SearchProviderStatus locate_everything_cli();

// Runs the search through the command-line program `status` found; the
// error's text is the program route's own.
Result<std::vector<SearchHit>> search_with_everything_cli(const SearchRequest& request,
                                                          const SearchProviderStatus& status);

// Whether the tool's IPC answers.
SearchProviderStatus probe_everything_ipc();

// Runs the search through the IPC; the error's text is the IPC route's own.
Result<std::vector<SearchHit>> search_everything_ipc(const SearchRequest& request);

}  // namespace tx::fs
