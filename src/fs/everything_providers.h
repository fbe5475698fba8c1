// The desktop-search back-ends as the search dispatch calls them: its
// command-line program and its IPC, each described by a status and asked
// for one search. Every call looks for the tool afresh.
#pragma once

#include <vector>

#include "base/error.h"
#include "fs/search_records.h"

namespace tx::fs {

SearchProviderStatus locate_everything_cli();

// The error's text is the back-end's own, for the fallback reason.
Result<std::vector<SearchHit>> search_with_everything_cli(const SearchRequest& request,
                                                          const SearchProviderStatus& status);

SearchProviderStatus probe_everything_ipc();

// The error's text is the back-end's own, for the fallback reason.
Result<std::vector<SearchHit>> search_everything_ipc(const SearchRequest& request);

}  // namespace tx::fs
